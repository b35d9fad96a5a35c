/*
 * Turns command-line options into the inputs of a streaming test, and turns its results into text
 * and back. parseOptions fills an Options value, and the unit sizes, frame times, test content and
 * library configuration structures are all computed from it. Content is generated from the seed
 * and a pattern index, can be passed through the send and receive conversions, and is reduced to a
 * 64-bit hash. Digest lines carry those hashes with per-unit counters, and parseDigestText reads
 * back the same layout that formatDigest and formatStat write. Apart from localAddresses, which
 * may ask a card through the library's plugin object, and the file helpers, the functions work
 * from their arguments alone.
 */
#include "tests/e2e/streaming/stream_harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "platform/base/unique_fd.h"
#include "sdk/rest/hpsClient.h"
#include "streaming/core/conv/qvn_conv.h"
#include "streaming/zir/plugin/media_device_zir_macOS.h"

namespace stream_harness {

namespace {

constexpr std::uint64_t kNsPerSecond = 1'000'000'000ULL;
// Sizes here assume 1920x1080 pictures, and mediaConf asks the library for the same resolution.
// Change these constants and that setting together.
constexpr std::uint32_t kPixels = 1920 * 1080;
constexpr std::uint32_t kWidth = 1920;

// Accepts only text that is a decimal number from first to last character, so "12x", " 12" and
// "+12" fail. A number too large for T is reported by from_chars instead of wrapping. The result
// goes through a local, so out keeps its old value on failure.
template <typename T>
bool parseNumber(std::string_view text, T& out, T low, T high)
{
    if (text.empty()) {
        return false;
    }
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
        return false;
    }
    out = value;
    return true;
}

// Takes 1 to 16 hex digits without a 0x prefix; sixteen digits are exactly 64 bits, so overflow
// cannot occur. Unlike parseNumber it writes straight to out, which may already have changed when
// trailing characters make it return false.
bool parseHex64(std::string_view text, std::uint64_t& out)
{
    if (text.empty() || text.size() > 16) {
        return false;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
    return ec == std::errc() && end == text.data() + text.size();
}

// Splits on spaces only; a tab or carriage return stays inside its word. Runs of spaces yield no
// empty words. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ') {
            ++i;
        }
        if (i > start) {
            out.push_back(line.substr(start, i - start));
        }
    }
    return out;
}

// xorshift64*: fast and good enough to make every byte of a picture differ
// from its neighbours and from the other pictures.
std::uint64_t nextRandom(std::uint64_t& state)
{
    // The state must not be zero: shifts and xors would keep it zero and every result would be
    // zero.
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1DULL;
}

}  // namespace

std::optional<std::uint32_t> parseIpv4(std::string_view text)
{
    std::uint32_t address = 0;
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        std::size_t j = i;
        while (j < text.size() && text[j] != '.') {
            ++j;
        }
        unsigned octet = 0;
        // Octets are read as decimal even with leading zeros, so "010" is ten, while four
        // characters such as "0001" are refused.
        if (j == i || j - i > 3 || !parseNumber(text.substr(i, j - i), octet, 0u, 255u)) {
            return std::nullopt;
        }
        address = address << 8 | octet;
        ++parts;
        if (parts < 4) {
            if (j >= text.size()) {
                return std::nullopt;
            }
            i = j + 1;
        } else if (j != text.size()) {
            return std::nullopt;
        }
    }
    return address;
}

// Inverse of parseIpv4, expecting the first octet in the top byte.
std::string ipv4Text(std::uint32_t a)
{
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
           "." + std::to_string(a & 0xFF);
}

// This text is kept by hand. An option added to the table in parseOptions, or a changed range such
// as --format 0-4, needs the same edit here.
std::string usage(const char* program)
{
    return std::string("usage: ") + program +
           " --role send|receive [--media video|audio] [--format 0-4] [--channels N] [--block-ms N]\n"
           "   [--card N | --local A.B.C.D [--local2 A.B.C.D]] [--legs 1|2] --group A.B.C.D [--group2 A.B.C.D]\n"
           "   [--source A.B.C.D] [--source2 A.B.C.D] [--port P] [--frames N] [--buffers N] [--seed N] [--patterns N]\n"
           "   [--digest FILE] [--ready FILE] [--done FILE] [--max-seconds N] [--preroll-max N]\n"
           "   [--mode stream|hold] [--no-hash] [--no-drain] [--hold-every N --hold-ms MS] [--log-stderr]\n";
}

// Looks up each argument in the table, runs its handler, and checks rules that span several
// options only after the loop, so options may come in any order. A repeated option overwrites the
// earlier value. The first problem ends parsing with nullopt and, if error is not null, a message.
std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string* error)
{
    Options o;
    bool haveRole = false;
    bool haveGroup = false;
    auto fail = [&](const std::string& why) -> std::optional<Options> {
        if (error != nullptr) {
            *error = why;
        }
        return std::nullopt;
    };
    auto address = [&](const std::string& value, std::uint32_t& out) {
        const auto a = parseIpv4(value);
        if (a) {
            out = *a;
        }
        return a.has_value();
    };
    // One row per option: whether it takes a value, and what it does with it.
    using Handler = std::function<bool(const std::string&)>;
    // The handlers hold references to the locals of this call, so the table must not outlive it. A
    // handler may store a value and still return false; that does no harm because the half-filled
    // Options is then discarded.
    const std::map<std::string, std::pair<bool, Handler>> table = {
        {"--role", {true, [&](const std::string& v) {
             haveRole = v == "send" || v == "receive";
             o.role = v == "send" ? Role::Send : Role::Receive;
             return haveRole;
         }}},
        {"--media", {true, [&](const std::string& v) {
             o.media = v == "audio" ? Media::Audio : Media::Video;
             return v == "video" || v == "audio";
         }}},
        {"--mode", {true, [&](const std::string& v) {
             o.mode = v == "hold" ? Mode::Hold : Mode::Stream;
             return v == "stream" || v == "hold";
         }}},
        {"--format", {true, [&](const std::string& v) {
             unsigned f = 0;
             const bool ok = parseNumber(v, f, 0u, 4u);
             o.format = static_cast<qvn_video_app_format_t>(f);
             return ok;
         }}},
        {"--channels", {true, [&](const std::string& v) { return parseNumber(v, o.channels, 1u, 64u); }}},
        {"--block-ms", {true, [&](const std::string& v) { return parseNumber(v, o.blockMs, 1u, 16u); }}},
        {"--card", {true, [&](const std::string& v) { return parseNumber(v, o.card, 0u, 63u); }}},
        {"--legs", {true, [&](const std::string& v) { return parseNumber(v, o.legs, 1u, 2u); }}},
        {"--group", {true, [&](const std::string& v) { return haveGroup = address(v, o.group[0]); }}},
        {"--group2", {true, [&](const std::string& v) { return address(v, o.group[1]); }}},
        {"--source", {true, [&](const std::string& v) { return address(v, o.source[0]); }}},
        {"--source2", {true, [&](const std::string& v) { return address(v, o.source[1]); }}},
        {"--local", {true, [&](const std::string& v) {
             std::uint32_t a = 0;
             const bool ok = address(v, a);
             o.local[0] = a;
             return ok;
         }}},
        {"--local2", {true, [&](const std::string& v) {
             std::uint32_t a = 0;
             const bool ok = address(v, a);
             o.local[1] = a;
             return ok;
         }}},
        {"--port", {true, [&](const std::string& v) {
             // The limit is 65533 because ipConf gives the second leg port + 2, which must still
             // fit in 16 bits: 65533 + 2 = 65535. The type is spelled out since the literal bounds
             // are int and deduction would conflict.
             return parseNumber<std::uint16_t>(v, o.port, 1, 65533);
         }}},
        {"--frames", {true, [&](const std::string& v) {
             // Records that the option appeared at all, since 0 is also an accepted count.
             o.framesGiven = true;
             return parseNumber(v, o.frames, 0u, 10'000'000u);
         }}},
        {"--buffers", {true, [&](const std::string& v) { return parseNumber(v, o.buffers, 2u, 120u); }}},
        {"--seed", {true, [&](const std::string& v) { return parseNumber(v, o.seed, 0u, 0xFFFFFFFFu); }}},
        {"--patterns", {true, [&](const std::string& v) { return parseNumber(v, o.patterns, 1u, 64u); }}},
        {"--digest", {true, [&](const std::string& v) { o.digest = v; return !v.empty(); }}},
        {"--ready", {true, [&](const std::string& v) { o.ready = v; return !v.empty(); }}},
        {"--done", {true, [&](const std::string& v) { o.done = v; return !v.empty(); }}},
        {"--max-seconds", {true, [&](const std::string& v) { return parseNumber(v, o.maxSeconds, 1u, 3600u); }}},
        {"--preroll-max", {true, [&](const std::string& v) { return parseNumber(v, o.prerollMax, 0u, 100000u); }}},
        {"--no-hash", {false, [&](const std::string&) { o.hash = false; return true; }}},
        {"--no-drain", {false, [&](const std::string&) { o.drain = false; return true; }}},
        {"--log-stderr", {false, [&](const std::string&) { o.logToStderr = true; return true; }}},
        {"--hold-every", {true, [&](const std::string& v) { return parseNumber(v, o.holdEvery, 1u, 100000u); }}},
        {"--hold-ms", {true, [&](const std::string& v) { return parseNumber(v, o.holdMs, 1u, 10000u); }}},
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto row = table.find(args[i]);
        if (row == table.end()) {
            return fail("unknown option '" + args[i] + "'");
        }
        std::string value;
        if (row->second.first) {
            if (i + 1 >= args.size()) {
                return fail(args[i] + " wants a value");
            }
            value = args[++i];
        }
        if (!row->second.second(value)) {
            // When the option takes a value, i has already moved on to that value, so the option's
            // name is one place back.
            return fail("bad value '" + value + "' for " + args[i - (row->second.first ? 1 : 0)]);
        }
    }
    if (!haveRole) {
        return fail("--role send|receive is required");
    }
    if (!haveGroup) {
        return fail("--group is required");
    }
    if (o.legs == 2 && o.group[1] == 0) {
        return fail("two legs want --group2");
    }
    if (o.local[1] && !o.local[0]) {
        return fail("--local2 wants --local");
    }
    // Both options have a minimum of 1, so a zero in either field means it was not given.
    if ((o.holdEvery == 0) != (o.holdMs == 0)) {
        return fail("--hold-every and --hold-ms go together");
    }
    if (o.media == Media::Audio && o.channels * o.blockMs * 144ULL > 64 * 1024 * 1024) {
        return fail("audio unit too large");
    }
    return o;
}

// ---- geometry -----------------------------------------------------------------

std::uint32_t unitBytes(const Options& o)
{
    if (o.media == Media::Audio) {
        return o.channels * o.blockMs * 144;
    }
    switch (o.format) {
    case QVN_APP_FORMAT_10BIT_422_NETWORK:
        // Two pixels carry four 10-bit samples, 40 bits or 5 bytes, which makes 5,184,000 bytes
        // per picture.
        return kPixels * 5 / 2;
    case QVN_APP_FORMAT_8BIT_422:
        return kPixels * 2;
    case QVN_APP_FORMAT_10BIT_422_WORDS:
        // Six pixels carry twelve samples, packed three to a 32-bit word, hence 16 bytes. Dividing
        // first loses nothing because 2,073,600 is a multiple of 6; the result is 5,529,600 bytes.
        return kPixels / 6 * 16;
    case QVN_APP_FORMAT_8BIT_420_PLANAR:
        return kPixels * 3 / 2;
    case QVN_APP_FORMAT_8BIT_BGRX:
        return kPixels * 4;
    }
    return 0;
}

// The video period is 16,683,333.33 ns, not a whole number. Adding it up repeatedly would drift,
// so exact boundaries come from gridTime.
double unitPeriodNs(const Options& o)
{
    return o.media == Media::Audio ? o.blockMs * 1e6 : 1001e9 / 60000.0;
}

std::uint32_t rtpClock(const Options& o)
{
    return o.media == Media::Audio ? 48000 : 90000;
}

// Start of unit n in nanoseconds, counted from time zero. Video boundaries are rounded up, and
// rtpTicks relies on that: unit 2 lies at 33,366,666.67 ns, stored as 33,366,667, which gives 3003
// ticks at 90000 Hz. Rounded down it would give 3002.
std::uint64_t gridTime(const Options& o, std::uint64_t n)
{
    if (o.media == Media::Audio) {
        return n * o.blockMs * 1'000'000ULL;
    }
    // The product needs 128 bits: in 64 bits it would overflow past about 18 million frames, some
    // 85 hours from time zero.
    const unsigned __int128 num = static_cast<unsigned __int128>(n) * 1001 * kNsPerSecond;
    return static_cast<std::uint64_t>((num + 59999) / 60000);
}

// Finds the smallest n whose gridTime is not before t; a t exactly on a boundary returns that
// boundary's own index. The audio branch divides by the block length, so blockMs must not be 0,
// which parseOptions ensures.
std::uint64_t gridIndexAtOrAfter(const Options& o, std::uint64_t t)
{
    if (o.media == Media::Audio) {
        const std::uint64_t step = o.blockMs * 1'000'000ULL;
        return (t + step - 1) / step;
    }
    const unsigned __int128 num = static_cast<unsigned __int128>(t) * 60000;
    const unsigned __int128 den = static_cast<unsigned __int128>(1001) * kNsPerSecond;
    // The exact division can land one too high. For t = 16,683,334, which is gridTime(1), the
    // quotient is just above 1 and rounds up to 2; the loop below brings it back to 1.
    std::uint64_t n = static_cast<std::uint64_t>((num + den - 1) / den);
    // gridTime rounds up, so the boundary before may still lie at t.
    while (n > 0 && gridTime(o, n - 1) >= t) {
        --n;
    }
    return n;
}

std::uint32_t rtpTicks(std::uint64_t taiNs, std::uint32_t clock)
{
    // Fractions of a tick are dropped, and the cast keeps the low 32 bits, so the value wraps as
    // RTP timestamps do. The product is formed in 128 bits because current time in nanoseconds
    // times 90000 does not fit in 64.
    return static_cast<std::uint32_t>(static_cast<unsigned __int128>(taiNs) * clock / kNsPerSecond);
}

// ---- content ----------------------------------------------------------------------

void fillPattern(std::vector<std::uint8_t>& unit, const Options& o, unsigned index)
{
    unit.resize(unitBytes(o));
    // Seed and index occupy separate halves before the multiplication spreads them over the word.
    // The final | 1 keeps the state from being zero, which nextRandom could not leave.
    std::uint64_t state = (static_cast<std::uint64_t>(o.seed) << 32 | (index + 1)) * 0x9E3779B97F4A7C15ULL | 1;
    const std::size_t words = unit.size() / 8;
    auto* out = unit.data();
    for (std::size_t w = 0; w < words; ++w) {
        std::uint64_t v = nextRandom(state);
        if (o.media == Media::Video && o.format == QVN_APP_FORMAT_10BIT_422_WORDS) {
            // Three 10-bit samples per 32-bit word; the top two bits carry nothing.
            v &= 0x3FFFFFFF3FFFFFFFULL;
        }
        std::memcpy(out + w * 8, &v, 8);
    }
    for (std::size_t b = words * 8; b < unit.size(); ++b) {
        out[b] = static_cast<std::uint8_t>(nextRandom(state));
    }
}

// Gives the bytes a unit has after the sender's conversion to the network format and the
// receiver's conversion back, so anything the conversions alter is already in the result. Audio
// and the network format itself need no conversion and are returned as they are. For the others,
// unit must be a whole picture of unitBytes(o) bytes.
std::vector<std::uint8_t> networkRoundTrip(const std::vector<std::uint8_t>& unit, const Options& o)
{
    if (o.media == Media::Audio || o.format == QVN_APP_FORMAT_10BIT_422_NETWORK) {
        return unit;
    }
    std::vector<std::uint8_t> network(kPixels * 5 / 2);
    std::vector<std::uint8_t> back(unit.size());
    // The send side converts with 1200-byte payload slots packed tight, the
    // receive side without slots; both as the pipeline builder sets them.
    qvn_conv_exec_nocuda(0, {{network.data(), static_cast<std::uint32_t>(network.size())}},
                         {{unit.data(), static_cast<std::uint32_t>(unit.size())}}, QVN_APP_FORMAT_10BIT_422_NETWORK,
                         o.format, QVN_CONV_PROGRESSIVE, kPixels, kWidth, static_cast<std::uint32_t>(network.size()),
                         1200, 1200);
    // The destination comes before the source in both the buffers and the formats, so this call
    // mirrors the one above. Its slot arguments are 0 because the receive side uses no slots.
    qvn_conv_exec_nocuda(0, {{back.data(), static_cast<std::uint32_t>(back.size())}},
                         {{network.data(), static_cast<std::uint32_t>(network.size())}}, o.format,
                         QVN_APP_FORMAT_10BIT_422_NETWORK, QVN_CONV_PROGRESSIVE, kPixels, kWidth,
                         static_cast<std::uint32_t>(back.size()), 0, 0);
    return back;
}

// Hashes are comparable only between runs using the same constants and the same byte order, since
// words are read in host order. It is meant to detect differences, not to resist forgery. A size
// of 0 is allowed and reads no data.
std::uint64_t contentHash(const std::uint8_t* data, std::size_t size)
{
    // Four independent lanes so that the multiply chains overlap; folded
    // at the end with the length.
    std::uint64_t lane[4] = {0x9E3779B97F4A7C15ULL, 0xC2B2AE3D27D4EB4FULL, 0x165667B19E3779F9ULL,
                             0x27D4EB2F165667C5ULL};
    constexpr std::uint64_t k = 0xFF51AFD7ED558CCDULL;
    std::size_t i = 0;
    for (; i + 32 <= size; i += 32) {
        for (int l = 0; l < 4; ++l) {
            std::uint64_t w;
            std::memcpy(&w, data + i + 8 * l, 8);
            // Multiplying by an odd constant and xoring with a right shift are both reversible, so
            // with equal lengths a difference confined to one 8-byte word cannot vanish;
            // differences spread over several words could, very rarely, cancel.
            lane[l] = (lane[l] ^ w) * k;
            lane[l] ^= lane[l] >> 29;
        }
    }
    std::uint64_t h = size;
    for (int l = 0; l < 4; ++l) {
        h = (h ^ lane[l]) * 0xC4CEB9FE1A85EC53ULL;
        h ^= h >> 31;
    }
    // Up to 31 bytes remain after the 32-byte blocks and are mixed in singly. For 70 bytes, two
    // blocks cover 64 and this loop takes the last 6.
    for (; i < size; ++i) {
        h = (h ^ data[i]) * 0x100000001B3ULL;
    }
    h ^= h >> 33;
    h *= k;
    h ^= h >> 33;
    return h;
}

// ---- digest files -------------------------------------------------------------------

std::optional<double> Stats::get(std::string_view name) const
{
    for (const auto& [n, v] : values) {
        if (n == name) {
            return v;
        }
    }
    return std::nullopt;
}

// Writes eight name and value pairs, the sixteen words parseDigestText checks by position, so the
// two must change together. With every number at its widest the line is 159 characters, which fits
// the buffer.
std::string formatDigest(const Digest& d)
{
    char line[200];
    std::snprintf(line, sizeof line,
                  "unit %" PRIu64 " rtp %" PRIu32 " status %" PRIu32 " missing %" PRIu32 " hash %016" PRIx64 " expect %016" PRIx64
                  " tai %" PRIu64 " preroll %d\n",
                  d.number, d.rtp, d.status, d.missing, d.hash, d.expect, d.tai, d.preroll ? 1 : 0);
    return line;
}

// The name must be non-empty and free of spaces, or the line no longer has the three words the
// parser wants. Names are cut at 64 characters, the parser's limit. Values keep nine significant
// digits, so 1234567891 comes back as 1234567890.
std::string formatStat(std::string_view name, double value)
{
    char line[160];
    std::snprintf(line, sizeof line, "stat %.*s %.9g\n", static_cast<int>(std::min<std::size_t>(name.size(), 64)),
                  name.data(), value);
    return line;
}

// Strict by design of its checks: the first malformed line rejects the whole text, and error names
// it counting from 1. Blank lines are skipped but counted, and the last line may lack its newline.
// Stat and unit lines may be mixed, each kind keeping its order.
std::optional<DigestFile> parseDigestText(std::string_view text, std::string* error)
{
    DigestFile file;
    std::size_t lineNumber = 0;
    auto fail = [&](const char* why) -> std::optional<DigestFile> {
        if (error != nullptr) {
            *error = "line " + std::to_string(lineNumber) + ": " + why;
        }
        return std::nullopt;
    };
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++lineNumber;
        const auto w = words(line);
        if (w.empty()) {
            continue;
        }
        if (w[0] == "stat") {
            if (w.size() != 3 || w[1].size() > 64) {
                return fail("a stat line is: stat NAME VALUE");
            }
            // from_chars for double is in libstdc++ 11 and later.
            double v = 0;
            const auto [p, ec] = std::from_chars(w[2].data(), w[2].data() + w[2].size(), v);
            if (ec != std::errc() || p != w[2].data() + w[2].size()) {
                return fail("bad stat value");
            }
            file.stats.values.emplace_back(std::string(w[1]), v);
            continue;
        }
        if (w.size() != 16 || w[0] != "unit" || w[2] != "rtp" || w[4] != "status" || w[6] != "missing" ||
            w[8] != "hash" || w[10] != "expect" || w[12] != "tai" || w[14] != "preroll") {
            return fail("not a unit line");
        }
        Digest d;
        int preroll = 0;
        if (!parseNumber<std::uint64_t>(w[1], d.number, 0, UINT64_MAX) ||
            !parseNumber<std::uint32_t>(w[3], d.rtp, 0, UINT32_MAX) ||
            !parseNumber<std::uint32_t>(w[5], d.status, 0, UINT32_MAX) ||
            !parseNumber<std::uint32_t>(w[7], d.missing, 0, UINT32_MAX) || !parseHex64(w[9], d.hash) ||
            !parseHex64(w[11], d.expect) || !parseNumber<std::uint64_t>(w[13], d.tai, 0, UINT64_MAX) ||
            !parseNumber(w[15], preroll, 0, 1)) {
            return fail("bad unit value");
        }
        d.preroll = preroll == 1;
        file.units.push_back(d);
    }
    return file;
}

std::optional<DigestFile> readDigestFile(const std::filesystem::path& path, std::string* error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error != nullptr) {
            *error = "cannot read " + path.string();
        }
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // The text lives only until this call returns, which suffices because stat names are copied
    // into strings. An empty file yields an empty DigestFile, not an error.
    return parseDigestText(text.str(), error);
}

// ---- stream set-up -------------------------------------------------------------------

std::optional<std::array<std::uint32_t, 2>> localAddresses(const Options& o, std::string* error)
{
    if (o.local[0]) {
        return std::array<std::uint32_t, 2>{*o.local[0], o.local[1].value_or(0)};
    }
    std::shared_ptr<hpsClient> client;
    {
        // The lock covers only the copy of the shared pointer. The copy keeps the client alive
        // afterwards, so the interface query below runs without holding up others who need the
        // list.
        std::shared_lock lock(zir_plugin().list_lock);
        if (o.card < zir_plugin().hps_clients.size()) {
            client = zir_plugin().hps_clients[o.card];
        }
    }
    if (!client) {
        if (error != nullptr) {
            *error = "card " + std::to_string(o.card) + " has no HPS client (is the library open?)";
        }
        return std::nullopt;
    }
    std::vector<inteface_info> list;
    if (client->get_interface_info(list) != 0) {
        if (error != nullptr) {
            *error = "card " + std::to_string(o.card) + ": the HPS did not list its interfaces";
        }
        return std::nullopt;
    }
    std::array<std::uint32_t, 2> out{};
    for (const inteface_info& i : list) {
        const auto a = parseIpv4(i.ip_addr);
        if (a && i.if_name == "maceth0") {
            out[0] = *a;
        } else if (a && i.if_name == "maceth1") {
            out[1] = *a;
        }
    }
    // An interface with an unreadable address was passed over above and still counts as 0 here.
    // The second address is required only when two legs are used.
    if (out[0] == 0 || (o.legs == 2 && out[1] == 0)) {
        if (error != nullptr) {
            *error = "card " + std::to_string(o.card) + " has no maceth0/maceth1 address";
        }
        return std::nullopt;
    }
    return out;
}

qvn_dev_conf_t deviceConf(const Options& o)
{
    // What the C API's handle layer fills in when the application gives no
    // device configuration: software allocation, queued, host conversion.
    qvn_dev_conf_t c{};
    c.queue_flag = 1;
    c.host_conversion = 1;
    c.allocation_mode = 0;
    // Exactly one of this field and the next is nonzero, depending on the medium; audio_block_time
    // takes the block length in milliseconds.
    c.divide_count = o.media == Media::Video ? 1 : 0;
    c.audio_block_time = o.media == Media::Audio ? o.blockMs : 0;
    return c;
}

qvn_allocation_t allocation(const Options& o)
{
    // The parser accepts 2 to 120 buffers, so 0 can only mean that no count was given. The default
    // of 60 pictures is about one second of video; 100 audio blocks of 4 ms are 0.4 seconds.
    const unsigned n = o.buffers != 0 ? o.buffers : o.media == Media::Audio ? 100 : 60;
    // Entry 2 is the receive capsulation's extra count; none is wanted.
    return qvn_allocation_t{{n, n, o.role == Role::Send ? n : 0, n}};
}

// The frame rate and resolution are fixed and must agree with the 60000/1001 rate in gridTime and
// with kPixels and kWidth. Only the application's video format follows the options.
qvn_media_conf_t mediaConf(const Options& o)
{
    qvn_media_conf_t c{};
    if (o.media == Media::Audio) {
        // 1 ms packets (the card's packet-time value; 125 selects 125 us).
        c.audio.network.value0 = 1000;
        // The parser limits channels to 64, so the narrowing loses nothing.
        c.audio.network.channels = static_cast<std::uint8_t>(o.channels);
        // Application and network sides are set alike for audio, in keeping with networkRoundTrip,
        // which returns audio unchanged.
        c.audio.app = c.audio.network;
        return c;
    }
    c.video.rtp.format = 0;
    c.video.rtp.interlace = 0;
    c.video.rtp.frame_rate = QVN_FRAME_RATE_59_94P;
    c.video.rtp.resolution = QVN_RESOLUTION_1920X1080;
    c.video.app.format = o.format;
    c.video.app.frame_rate = QVN_FRAME_RATE_59_94P;
    c.video.app.resolution = QVN_RESOLUTION_1920X1080;
    return c;
}

// Addresses are passed on as parseIpv4 builds them, first octet on top. Both legs are filled in
// even when only the first is enabled, so the enabled flags decide what counts.
qvn_ip_conf_v1_t ipConf(const Options& o, const std::array<std::uint32_t, 2>& local)
{
    qvn_ip_conf_v1_t c{};
    for (unsigned leg = 0; leg < 2; ++leg) {
        c.enabled[leg] = leg < o.legs ? 1 : 0;
        c.dst_addr[leg] = o.group[leg];
        c.payload_type[leg] = o.media == Media::Audio ? 97 : 96;
        c.local_addr[leg] = local[leg];
        // Send: the card port's own address; receive: the sender to take
        // the stream from (0: any).
        c.src_addr[leg] = o.role == Role::Send ? local[leg] : o.source[leg];
    }
    // Destination ports, then source ports, primary before secondary. A
    // receive stream names no source port: a nonzero one filters on it, and
    // senders such as GStreamer send from any port.
    const bool send = o.role == Role::Send;
    // With --port 5000 a sender gets 5000, 5002, 5000, 5002 and a receiver 5000, 5002, 0, 0.
    const std::uint16_t ports[4] = {o.port, static_cast<std::uint16_t>(o.port + 2), send ? o.port : std::uint16_t{0},
                                    send ? static_cast<std::uint16_t>(o.port + 2) : std::uint16_t{0}};
    static_assert(sizeof ports == sizeof c.ports);
    std::memcpy(c.ports, ports, sizeof ports);
    return c;
}

// Returns all four words, with "started" itself at index 0, or nullopt for any other line.
// Extraction splits on any whitespace, so a trailing newline does no harm.
std::optional<std::vector<std::string>> startedLine(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string word;
    while (in >> word) {
        words.push_back(word);
    }
    if (words.size() != 4 || words[0] != "started") {
        return std::nullopt;
    }
    return words;
}

// Someone waiting for the file sees either the old state or the complete content, because the data
// goes to a temporary file that is renamed at the end. Failures after the temporary file is opened
// remove it again and leave the target as it was.
bool writeFileAtomically(const std::filesystem::path& file, const std::string& content)
{
    // The temporary file sits in the target's directory because rename cannot cross file systems.
    // The process id keeps two processes writing the same target from sharing it.
    const std::filesystem::path temporary = file.string() + ".tmp" + std::to_string(::getpid());
    platform::base::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) {
        return false;
    }
    std::size_t written = 0;
    while (written < content.size()) {
        // A write may take only part of the data, so the loop continues from what was accepted. A
        // result of 0 or an error, interruption by a signal included, ends the attempt.
        const ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
        if (n <= 0) {
            fd.reset();
            ::unlink(temporary.c_str());
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    // Flushing comes before the rename so that the final name does not appear ahead of its data.
    // The result of close is checked too, since some file systems report write errors only there.
    const bool ok = ::fsync(fd.get()) == 0 && fd.close() == 0;
    if (!ok || ::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace stream_harness
