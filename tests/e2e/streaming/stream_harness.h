#pragma once
// Shared parts of the two stream programs of the cross-process tests and the
// stream benchmark: the command line of the sender and the receiver, the
// test pictures and sounds they send, the content hash, and the per-frame
// digest file each writes (one line per unit: its number, RTP timestamp,
// read status, content hash and the card time at which it was handled).
//
// The programs run the library for real against the simulated cards of a
// driver host in the caller's ZIR_ROOT; the test (or the benchmark) compares
// what the two digest files say.
//
// Thread model: plain functions and values; no shared state.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "streaming/core/api/qvn_api.h"

namespace stream_harness {

enum class Role { Send, Receive };
enum class Media { Video, Audio };
// stream: move units and write digests; hold: configure and start, then
// wait for the done file (pipe and port claims).
enum class Mode { Stream, Hold };

struct Options {
    Role role = Role::Send;
    Media media = Media::Video;
    Mode mode = Mode::Stream;
    qvn_video_app_format_t format = QVN_APP_FORMAT_10BIT_422_NETWORK;
    unsigned channels = 8;          // audio
    unsigned blockMs = 1;           // audio: milliseconds per unit
    unsigned card = 0;              // whose interfaces are used (ignored with `local`)
    unsigned legs = 1;              // 1: primary only; 2: both legs (duplicate streams)
    std::uint32_t group[2] = {};    // destination of each leg (host order)
    std::uint16_t port = 5004;      // UDP destination port of the primary leg; the secondary uses port + 2
    std::optional<std::uint32_t> local[2];  // local interface addresses, when not looked up by card
    std::uint32_t source[2] = {};   // receive: source-specific sender per leg (0: any)
    unsigned frames = 600;          // send: units to move after the preroll; receive: see framesGiven
    bool framesGiven = false;       // receive: stop after `frames` units (else at the done file)
    unsigned buffers = 0;           // element counts of the stream's FIFOs and card buffers (0: the defaults)
    unsigned seed = 1;              // test pattern seed
    unsigned patterns = 8;          // distinct pictures the sender cycles through
    std::filesystem::path digest;   // where the digest lines go (empty: none)
    std::filesystem::path ready;    // receive: created at the first unit; send: preroll until it exists
    std::filesystem::path done;     // send: written when the last unit has left; receive: stop when it says so
    unsigned maxSeconds = 120;      // hard bound on the whole run
    unsigned prerollMax = 600;      // send: at most this many preroll units
    bool hash = true;               // receive: false hashes nothing (benchmark runs)
    bool drain = true;              // send: false stops right after the last write
    bool logToStderr = false;       // the library's log lines also go to standard error
    unsigned holdEvery = 0;         // send: after every this many counted units (0: never)...
    unsigned holdMs = 0;            // ...stop writing this long, as a process the machine held up
};

// Parses the options after the program name. Nothing, with `error` set, on
// any unknown option, missing value or value out of range.
std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string* error);
std::string usage(const char* program);

// Dotted IPv4 text to a host-order address; nothing when it is not one.
std::optional<std::uint32_t> parseIpv4(std::string_view text);
std::string ipv4Text(std::uint32_t address);

// ---- media geometry -------------------------------------------------------

// Bytes of one application unit: a 1920x1080 frame in `format`, or
// channels x block x 144 bytes of audio.
std::uint32_t unitBytes(const Options& options);
// Nanoseconds of one unit: one frame at 59.94 Hz, or the audio block.
double unitPeriodNs(const Options& options);
// RTP clock of the media: 90 kHz video, 48 kHz audio.
std::uint32_t rtpClock(const Options& options);
// Card time (TAI ns) of grid point `n` of the media: frame boundaries at
// 60000/1001 Hz, or audio block boundaries; rounded up to whole ns.
std::uint64_t gridTime(const Options& options, std::uint64_t n);
// The first grid point at or after `taiNs`.
std::uint64_t gridIndexAtOrAfter(const Options& options, std::uint64_t taiNs);
std::uint32_t rtpTicks(std::uint64_t taiNs, std::uint32_t clock);

// ---- content --------------------------------------------------------------

// Fills `unit` with test pattern `index` of `seed`, within the value range
// of the application format (10-bit words keep their two top bits clear).
void fillPattern(std::vector<std::uint8_t>& unit, const Options& options, unsigned index);
// What a receiver of the same format reads when the sender wrote `unit`:
// the unit itself where the network form keeps every value, else the unit
// converted to the network form and back.
std::vector<std::uint8_t> networkRoundTrip(const std::vector<std::uint8_t>& unit, const Options& options);
// 64-bit content hash.
std::uint64_t contentHash(const std::uint8_t* data, std::size_t size);

// ---- digest files ----------------------------------------------------------

// Added to a receiver's `missing` word: the unit was overwritten while it
// was read (the read reported it).
inline constexpr std::uint32_t kOverwritten = 0x10000;

struct Digest {
    std::uint64_t number = 0;     // unit number in the file's order
    std::uint32_t rtp = 0;        // RTP timestamp
    std::uint32_t status = 0;     // receive: first read status word; send: 1 when the card did not send it
    std::uint32_t missing = 0;    // receive: second read status word; send: 0
    std::uint64_t hash = 0;       // content hash of what was written or read
    std::uint64_t expect = 0;     // send: what a receiver must read
    std::uint64_t tai = 0;        // card time (ns) when the unit was handled
    bool preroll = false;         // send: sent before the receiver was ready
};

// Summary values of a run ("stat <name> <value>" lines).
struct Stats {
    std::vector<std::pair<std::string, double>> values;
    std::optional<double> get(std::string_view name) const;
};

std::string formatDigest(const Digest& d);
std::string formatStat(std::string_view name, double value);

struct DigestFile {
    std::vector<Digest> units;
    Stats stats;
};
// Parses the text of a digest file. Nothing, with `error` naming the line,
// when a line is neither a unit nor a stat line or a value is out of range.
std::optional<DigestFile> parseDigestText(std::string_view text, std::string* error);
std::optional<DigestFile> readDigestFile(const std::filesystem::path& file, std::string* error);

// ---- stream set-up ---------------------------------------------------------

// The two local interface addresses of a stream: the options' own, or the
// card's "maceth0" and "maceth1" addresses as its HPS reports them (the
// library must be open). Nothing, with `error` set, when they are unknown.
std::optional<std::array<std::uint32_t, 2>> localAddresses(const Options& options, std::string* error);
qvn_dev_conf_t deviceConf(const Options& options);
// The stream's element counts: `buffers` where given, else a second of
// video (60 frames) or a tenth of a second of audio, so that a process held
// up on a busy machine neither starves the card nor falls behind it (the
// library's default of ten is a sixth of a second of video and 10 ms of
// 1 ms audio blocks).
qvn_allocation_t allocation(const Options& options);
qvn_media_conf_t mediaConf(const Options& options);
qvn_ip_conf_v1_t ipConf(const Options& options, const std::array<std::uint32_t, 2>& local);

// The words of a program's "started PID LOCAL0 LOCAL1" line; nothing when
// the line is not one.
std::optional<std::vector<std::string>> startedLine(const std::string& line);

// Writes `content` to `file` through a temporary file and a rename, so that
// a reader sees all of it or nothing.
bool writeFileAtomically(const std::filesystem::path& file, const std::string& content);

}  // namespace stream_harness
