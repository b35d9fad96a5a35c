// The ST 2022-7 merge against generated plants: a seed draws a sender (a
// rate from audio to the largest format, 16- or 32-bit numbers, restarts,
// loops, pauses) and two legs (skew, jitter, loss, outages, a leg lagging
// past the budget, stale copies, a hostile leg), every arrival carrying its
// truth. One oracle judges every plant by what the card makes of the
// verdicts: every packet a leg brought within the budget reaches the frames
// exactly once, nothing hostile or late is taken, and the counters are the
// truth. A failing seed prints its plant in one line, to be kept as a row.
//
// Where a plant's truth would not be clear (a restart the card cannot tell
// from loss, a leg that joins with a replay while the other is before it),
// or shows what the merge does not follow yet (a segment no leg shows before
// a later one), the plant is drawn again from the same seed's stream, so one
// seed is still one plant.
//
// ZIR_MERGE_PLANTS=count and ZIR_MERGE_PLANT_FIRST=seed run other seeds
// (shards of a long run: FIRST=1, 125001, ... with PLANTS=125000 each);
// ZIR_MERGE_PLANT_NOTES=n shows the first n disagreements of a failing
// plant (6).

#include "sim/card/st2022_7_merge.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>


namespace {

using sim::St2022_7Merge;
using Verdict = St2022_7Merge::Verdict;

constexpr std::int64_t kMsNs = 1'000'000;
constexpr std::int64_t kSecondNs = 1'000 * kMsNs;
// The table holds copies this long: a copy further behind its twin is late.
constexpr std::int64_t kKeepNs = St2022_7Merge::kDefaultKeepNs;
// The skew the card is sized for (its window is a time).
constexpr std::uint64_t kSkewWindowNs = 100 * kMsNs;
// A pause of the pipe after which timestamps that went on in real time
// cannot be told from a clock that stepped.
constexpr std::int64_t kLongPauseNs = 30 * kSecondNs;
// Steps a leg's own numbers take for reordering or a loss with a clock
// step: a restart that close to the last number is no restart to the card.
constexpr std::int64_t kNearAhead = 64;
// Timestamps this far ahead of others run on one clock's course.
constexpr std::uint32_t kOneCourse = 1u << 22;
constexpr std::int64_t kNearBack = 128;

std::int64_t toNs(double ms) { return std::llround(ms * 1e6); }

// ------------------------------------------------------------- the rates

struct Rate {
    const char* name;
    std::uint32_t perTick;  // packets a frame (audio: one packet a tick)
    std::uint32_t ticksNum, ticksDen;  // frames (audio: packets) a second
    std::uint32_t clockHz;  // of the RTP timestamps
    bool audio;
};

// The card's receive window for these is windowFor(pps, 100 ms); audio
// (16-bit numbers) at most kMax16Window.
constexpr std::array kRates{
    Rate{"audio 1 ms", 1, 1000, 1, 48000, true},
    Rate{"SD29.97 (600 a frame)", 600, 30000, 1001, 90000, false},
    Rate{"720p59.94 (1,920 a frame)", 1920, 60000, 1001, 90000, false},
    Rate{"1080p59.94", 4320, 60000, 1001, 90000, false},
    Rate{"2160p59.94", 17280, 60000, 1001, 90000, false},
    Rate{"2160p119.88", 17280, 120000, 1001, 90000, false},
    // 5,520 x 3,120 at 4:2:2 10-bit, 1,000-byte payloads, 120 frames.
    Rate{"5520x3120p120", 43056, 120, 1, 90000, false},
};
enum RateIndex : unsigned { kAudio, kSD, k720, k1080, k2160, k2160at120, kLargest };
// How often the generator draws each, and how long its plants run (ms):
// a plant costs about as much as it has packets.
constexpr std::array<unsigned, kRates.size()> kRateWeights{200, 130, 36, 20, 5, 2, 1};
constexpr std::array<std::pair<double, double>, kRates.size()> kRateDurations{
    std::pair{300.0, 2000.0}, std::pair{300.0, 1200.0}, std::pair{300.0, 450.0}, std::pair{300.0, 400.0},
    std::pair{300.0, 320.0}, std::pair{300.0, 300.0}, std::pair{300.0, 300.0}};

double packetsPerSecond(const Rate& r) { return static_cast<double>(r.perTick) * r.ticksNum / r.ticksDen; }

std::uint32_t cardWindow(const Rate& r)
{
    const std::uint32_t w = St2022_7Merge::windowFor(packetsPerSecond(r), kSkewWindowNs);
    return r.audio ? std::min(w, St2022_7Merge::kMax16Window) : w;
}

// ------------------------------------------------------------ a plant

enum class Numbering : std::uint8_t {
    Wide,          // 32 bits, the high half kept (video)
    HighConstant,  // 32 bits given, the high half never changes
    Narrow,        // RTP's 16 bits (audio; video without the high half)
};
enum class Numbers : std::uint8_t { Random, Fixed, First, Back, Ahead, Continue };
enum class Stamps : std::uint8_t { GoOn, Anew, Stepped, First };
enum class Hostile : std::uint8_t { None, Random, Repeated, TwoSenders, Interleaved, Stuck };

struct Restart {
    double atMs;  // into the sender's run, pauses not counted
    Numbers numbers;
    Stamps stamps = Stamps::GoOn;
    std::int64_t amount = 0;  // Back, Ahead, Continue: how far
    std::int64_t tsStep = 0;  // Stepped: ticks
};
struct Outage {
    unsigned leg;
    double fromMs, toMs;  // the packets sent in [from, to) do not come
};
struct Pause {
    double atMs, lengthMs;  // into the sender's run; the sender is silent
};
struct Spell {
    unsigned leg;
    double fromMs, toMs, lagMs;  // the packets sent in [from, to) come lagMs late
};
struct Stale {
    unsigned leg;
    double atMs, agoMs;  // comes with the packet sent at atMs: a copy of one sent agoMs before it comes
};

// Times are of the sender's clock (pauses counted) unless said otherwise.
struct Plant {
    unsigned rate = kAudio;
    Numbering numbering = Numbering::Narrow;
    double bodyMs = 500;  // the run, or the loop's length
    unsigned loops = 1;   // the run replayed, (number, timestamp) for (number, timestamp)
    std::array<double, 2> lagMs{0, 0};
    double jitterMs = 0;     // each packet's lag varies by up to this
    double swapPercent = 0;  // neighbouring packets swapped on a leg
    double joinMs = 0;       // the card starts listening here (0: before the sender)
    std::array<double, 2> joinDelayMs{0, 0};
    std::array<double, 2> lossPercent{0, 0};
    std::array<bool, 2> dead{false, false};
    std::vector<Restart> restarts;
    std::vector<Outage> outages;
    std::vector<Pause> pauses;
    std::optional<Spell> spell;
    std::vector<Stale> stale;
    Hostile hostile = Hostile::None;
    unsigned hostileLeg = 1;
    std::uint64_t seed = 1;  // of what the plant leaves to chance (loss, jitter, random numbers)
    // The sender's first number and constant high half (else drawn).
    std::optional<std::uint32_t> firstSeq;
    std::optional<std::uint16_t> highHalf;
    bool hostileFromStart = false;  // the hostile leg brings its first before the good leg's
};

double skewMs(const Plant& p) { return std::abs(p.lagMs[1] - p.lagMs[0]); }
unsigned leadingLeg(const Plant& p) { return p.lagMs[1] < p.lagMs[0] ? 1 : 0; }

const char* name(Numbering n)
{
    return n == Numbering::Wide ? "32-bit" : n == Numbering::HighConstant ? "high half constant" : "16-bit";
}
const char* name(Numbers n)
{
    constexpr std::array names{"random", "fixed", "first", "back", "ahead", "continue"};
    return names[static_cast<unsigned>(n)];
}
const char* name(Stamps s)
{
    constexpr std::array names{"go on", "anew", "stepped", "first"};
    return names[static_cast<unsigned>(s)];
}
const char* name(Hostile h)
{
    constexpr std::array names{"none",
                               "random identities",
                               "one identity repeated",
                               "two senders alternating",
                               "the sender interleaved with a foreign one",
                               "one packet of the stream repeated"};
    return names[static_cast<unsigned>(h)];
}

std::string format(const char* fmt, auto... args)
{
    std::string out(static_cast<std::size_t>(std::snprintf(nullptr, 0, fmt, args...)), '\0');
    std::snprintf(out.data(), out.size() + 1, fmt, args...);
    return out;
}

std::string describe(const Plant& p)
{
    std::string s = format("%s %s, %.0f ms", kRates[p.rate].name, name(p.numbering), p.bodyMs);
    if (p.loops > 1) {
        s += format(" looped x%u", p.loops);
    }
    s += format("; lag %.3f/%.3f ms, jitter %.3f", p.lagMs[0], p.lagMs[1], p.jitterMs);
    if (p.swapPercent > 0) {
        s += format(", swaps %.1f%%", p.swapPercent);
    }
    s += p.joinMs > 0 ? format("; joins at %.2f ms", p.joinMs) : std::string("; listening before the sender");
    if (p.joinDelayMs[0] > 0 || p.joinDelayMs[1] > 0) {
        s += format(" (+%.3f/+%.3f)", p.joinDelayMs[0], p.joinDelayMs[1]);
    }
    s += format("; loss %.2f/%.2f%%", p.lossPercent[0], p.lossPercent[1]);
    for (unsigned leg = 0; leg < 2; ++leg) {
        if (p.dead[leg]) {
            s += format("; leg %u silent", leg);
        }
    }
    for (const Restart& r : p.restarts) {
        s += format("; restart %.2f %s/%s", r.atMs, name(r.numbers), name(r.stamps));
        if (r.amount != 0) {
            s += format(" %lld", static_cast<long long>(r.amount));
        }
        if (r.tsStep != 0) {
            s += format(" ts%+lld", static_cast<long long>(r.tsStep));
        }
    }
    for (const Pause& q : p.pauses) {
        s += format("; pause %.2f for %.0f ms", q.atMs, q.lengthMs);
    }
    for (const Outage& o : p.outages) {
        s += format("; outage leg %u %.2f-%.2f", o.leg, o.fromMs, o.toMs);
    }
    if (p.spell) {
        s += format("; leg %u lags %.0f ms %.2f-%.2f", p.spell->leg, p.spell->lagMs, p.spell->fromMs,
                    p.spell->toMs);
    }
    for (const Stale& st : p.stale) {
        s += format("; stale on leg %u at %.2f, %.0f ms old", st.leg, st.atMs, st.agoMs);
    }
    if (p.hostile != Hostile::None) {
        s += format("; leg %u: %s", p.hostileLeg, name(p.hostile));
    }
    return s + format("; seed %llu", static_cast<unsigned long long>(p.seed));
}

// The plant as an initializer for the table of rows, exactly.
std::string asRow(const Plant& p)
{
    constexpr std::array rates{"kAudio", "kSD", "k720", "k1080", "k2160", "k2160at120", "kLargest"};
    constexpr std::array numberings{"Wide", "HighConstant", "Narrow"};
    constexpr std::array numbers{"Random", "Fixed", "First", "Back", "Ahead", "Continue"};
    constexpr std::array stamps{"GoOn", "Anew", "Stepped", "First"};
    constexpr std::array hostiles{"None", "Random", "Repeated", "TwoSenders", "Interleaved", "Stuck"};
    std::string s = format("Plant{.rate = %s, .numbering = Numbering::%s, .bodyMs = %.17g, .loops = %u, ",
                           rates[p.rate], numberings[static_cast<unsigned>(p.numbering)], p.bodyMs, p.loops);
    s += format(".lagMs = {%.17g, %.17g}, .jitterMs = %.17g, .swapPercent = %.17g, .joinMs = %.17g, ",
                p.lagMs[0], p.lagMs[1], p.jitterMs, p.swapPercent, p.joinMs);
    s += format(
        ".joinDelayMs = {%.17g, %.17g}, .lossPercent = {%.17g, %.17g}, .dead = {%s, %s}, .restarts = {",
        p.joinDelayMs[0], p.joinDelayMs[1], p.lossPercent[0], p.lossPercent[1], p.dead[0] ? "true" : "false",
        p.dead[1] ? "true" : "false");
    for (const Restart& r : p.restarts) {
        s += format("Restart{%.17g, Numbers::%s, Stamps::%s, %lld, %lld}, ", r.atMs,
                    numbers[static_cast<unsigned>(r.numbers)], stamps[static_cast<unsigned>(r.stamps)],
                    static_cast<long long>(r.amount), static_cast<long long>(r.tsStep));
    }
    s += "}, .outages = {";
    for (const Outage& o : p.outages) {
        s += format("Outage{%u, %.17g, %.17g}, ", o.leg, o.fromMs, o.toMs);
    }
    s += "}, .pauses = {";
    for (const Pause& q : p.pauses) {
        s += format("Pause{%.17g, %.17g}, ", q.atMs, q.lengthMs);
    }
    s += "}, .spell = ";
    s += p.spell ? format("Spell{%u, %.17g, %.17g, %.17g}", p.spell->leg, p.spell->fromMs, p.spell->toMs,
                          p.spell->lagMs)
                 : std::string("std::nullopt");
    s += ", .stale = {";
    for (const Stale& st : p.stale) {
        s += format("Stale{%u, %.17g, %.17g}, ", st.leg, st.atMs, st.agoMs);
    }
    s += format("}, .hostile = Hostile::%s, .hostileLeg = %u, .seed = %lluull",
                hostiles[static_cast<unsigned>(p.hostile)], p.hostileLeg, static_cast<unsigned long long>(p.seed));
    if (p.firstSeq) {
        s += format(", .firstSeq = %uu", *p.firstSeq);
    }
    if (p.highHalf) {
        s += format(", .highHalf = %u", static_cast<unsigned>(*p.highHalf));
    }
    if (p.hostileFromStart) {
        s += ", .hostileFromStart = true";
    }
    return s + "}";
}

// Draws that come out the same with every standard library.
struct Draw {
    std::mt19937_64 rng;
    explicit Draw(std::uint64_t seed) : rng(seed) {}
    std::uint64_t bits() { return rng(); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(rng() >> 32); }
    double unit() { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }
    double between(double lo, double hi) { return lo + (hi - lo) * unit(); }
    std::int64_t between(std::int64_t lo, std::int64_t hi)  // inclusive
    {
        return lo + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(hi - lo + 1));
    }
    bool chance(double p) { return unit() < p; }
    template <std::size_t N>
    unsigned weighted(const std::array<unsigned, N>& weights)
    {
        unsigned total = 0;
        for (unsigned w : weights) {
            total += w;
        }
        auto pick = static_cast<unsigned>(rng() % total);
        for (unsigned i = 0; i < N; ++i) {
            if (pick < weights[i]) {
                return i;
            }
            pick -= weights[i];
        }
        return N - 1;
    }
};

// Per packet draws (loss, jitter): xoshiro256**, seeded from the plant's.
struct Fast {
    std::array<std::uint64_t, 4> s{};
    explicit Fast(std::uint64_t seed)
    {
        for (std::uint64_t& x : s) {  // splitmix64
            seed += 0x9E3779B97F4A7C15ull;
            std::uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            x = z ^ (z >> 31);
        }
    }
    std::uint64_t bits()
    {
        const std::uint64_t out = std::rotl(s[1] * 5, 7) * 9;
        const std::uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = std::rotl(s[3], 45);
        return out;
    }
    double unit() { return static_cast<double>(bits() >> 11) * 0x1.0p-53; }
};

// ------------------------------------------------------------- the truth

struct Sent {
    std::int64_t at;     // sent, ns of the sender's clock
    std::uint32_t seq;   // the sender's count; the wire carries what the numbering keeps
    std::uint32_t ts;
    std::uint32_t seg;   // the run between two restarts the card must follow
};
struct Segment {
    std::uint32_t first;  // its first packet
    std::uint32_t clock;  // segments whose timestamps go on from each other share it
    std::uint32_t endClock = clock;  // its clock at its end (the timestamps may step while the numbers go on)
};
struct Clock {
    std::uint32_t base;  // its timestamp at tick 0
    std::int64_t fromTick, toTick;
};
enum class Kind : std::uint8_t {
    Good,     // within the budget: must reach the frames once
    Late,     // further behind than the budget (a leg lagging past it, a stale copy)
    Hostile,  // not of the sender
};
struct Arrival {
    std::int64_t at;      // ns of the sender's clock
    std::uint32_t index;  // into the sent packets (Good, Late) or the foreign identities (Hostile)
    std::uint8_t leg;
    Kind kind;
};

// Why a plant was drawn again.
enum class Unclear : std::uint8_t {
    None,
    Restart,      // a restart the card could take for loss or reordering
    LongPause,    // a pause the timestamps cannot tell, without a restart
    FirstTooSoon, // a replay while the table still holds what it repeats
    Loop,         // a loop's seam the card could take for loss
    Spell,        // a leg past the budget where the other leg is not there
    StaleCopy,    // a stale copy whose numbers tell nothing
    HostileLeg,   // a hostile leg where the good leg is not there
    Unfollowed,   // a segment no leg shows before a later one
    SeamOnLeg,    // across a restart a leg's own numbers seem to go on
    SeamOfStream, // across a restart the stream's numbers seem to go on
    Gap,          // no leg brought a stretch as long as the window
    Wrap,         // a leg crosses a wrap of the low half unseen (high half constant)
    Count
};
constexpr std::array<const char*, static_cast<unsigned>(Unclear::Count)> kUnclearNames{
    "none", "restart", "long pause", "replay too soon", "loop seam", "late spell", "stale copy",
    "hostile leg", "unfollowed segment", "seam on a leg", "seam of the stream", "gap", "unseen wrap"};

enum class Go : std::uint8_t { Yes, No, Untold };
enum class Class : std::uint8_t { New, Continues, Unclear };

struct World {
    const Rate* rate = nullptr;
    Numbering numbering = Numbering::Wide;
    std::uint32_t high = 0;  // HighConstant's high half
    std::uint32_t window = 0;
    std::int64_t span = 0;   // how far a step of the numbers may go on
    std::int64_t gapNs = 0;  // the least time between two copies of an identity
    std::vector<Sent> sent;
    std::vector<Segment> segs;
    std::vector<Clock> clocks;
    std::vector<std::uint32_t> steps;  // the first packets after a step of the clock while the numbers go on
    std::array<std::vector<Arrival>, 2> legs;  // in the order each leg brings them
    std::vector<std::pair<std::uint32_t, std::uint32_t>>
        foreign;                                    // hostile identities (number given, timestamp)
    std::vector<std::uint8_t> got, state, excused;  // scratch

    std::uint32_t wire(std::uint32_t seq) const
    {
        return numbering == Numbering::Wide           ? seq
               : numbering == Numbering::HighConstant ? (seq & 0xFFFF) | high << 16
                                                      : seq & 0xFFFF;
    }
    std::int64_t tickNs(std::int64_t tick) const
    {
        return tick * kSecondNs * rate->ticksDen / rate->ticksNum;
    }
    std::int64_t ticksIn(std::int64_t ns) const { return ns * rate->ticksNum / (kSecondNs * rate->ticksDen); }
    // The first frame (audio: packet) that starts at or after `ns`.
    std::int64_t tickFrom(std::int64_t ns) const
    {
        const std::int64_t unit = kSecondNs * rate->ticksDen;
        return (ns * rate->ticksNum + unit - 1) / unit;
    }
    std::uint32_t tickTs(std::int64_t tick) const
    {
        return static_cast<std::uint32_t>(tick * rate->clockHz * rate->ticksDen / rate->ticksNum);
    }
    // The step from one number given to another, as the numbering reads
    // it, and how far it may go before it is half way round.
    std::pair<std::int64_t, std::int64_t> step(std::uint32_t from, std::uint32_t to) const
    {
        if (numbering == Numbering::Wide) {
            return {static_cast<std::int32_t>(to - from), std::int64_t{1} << 31};
        }
        if (numbering == Numbering::Narrow) {
            return {static_cast<std::int16_t>(static_cast<std::uint16_t>(to - from)), 1 << 15};
        }
        // Read as 32 bits until the card saw the low half wrap under a
        // constant high half: the two readings must agree.
        const std::int64_t d =
            static_cast<std::int64_t>(to & 0xFFFF) - static_cast<std::int64_t>(from & 0xFFFF);
        return {d, d <= -(1 << 15) || d >= (1 << 15) ? 0 : 1 << 15};
    }
    // A sender that left `from` and gave `to` next: a new segment to the
    // card, the same one (its numbers jumped), or not clear.
    Class classify(std::uint32_t from, std::uint32_t to, Go go) const
    {
        const auto [s, half] = step(from, to);
        if (half == 0 || s <= -half + 1024 || s >= half - 1024) {
            return Class::Unclear;
        }
        if (s >= -kNearBack && s <= 0) {
            return Class::Unclear;  // reordering
        }
        if (s < -kNearBack) {
            return Class::New;
        }
        if (s <= kNearAhead) {
            return go == Go::Yes ? Class::Continues : Class::Unclear;  // loss across a clock step
        }
        if (s >= span) {
            return Class::New;
        }
        if (go == Go::No) {
            return Class::New;
        }
        return go == Go::Yes && s <= span / 4 ? Class::Continues : Class::Unclear;
    }
    Go goesOn(std::uint32_t segA, std::int64_t atA, std::uint32_t segB, std::int64_t atB) const
    {
        if (segs[segA].endClock != segs[segB].clock) {
            return Go::No;
        }
        return atB - atA < kLongPauseNs ? Go::Yes : Go::Untold;
    }
    // A timestamp that no clock of the sender came near.
    bool far(std::uint32_t ts, std::uint32_t margin) const
    {
        for (const Clock& c : clocks) {
            const std::uint32_t lo = c.base + tickTs(c.fromTick) - margin;
            const std::uint32_t width = tickTs(c.toTick) - tickTs(c.fromTick) + 2 * margin;
            if (ts - lo <= width) {
                return false;
            }
        }
        return true;
    }
};

// Both legs' arrivals in the order they reach the card (leg 0 first at a tie).
template <class F>
void inTimeOrder(const World& w, F&& f)
{
    const std::vector<Arrival>& a = w.legs[0];
    const std::vector<Arrival>& b = w.legs[1];
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        f(b[j].at < a[i].at ? b[j++] : a[i++]);
    }
    for (; i < a.size(); ++i) {
        f(a[i]);
    }
    for (; j < b.size(); ++j) {
        f(b[j]);
    }
}

bool within(const std::vector<Outage>& outages, unsigned leg, std::int64_t from, std::int64_t to)
{
    return std::any_of(outages.begin(), outages.end(), [&](const Outage& o) {
        return o.leg == leg && toNs(o.fromMs) < to && toNs(o.toMs) > from;
    });
}

// The sender: the run (with its restarts and pauses), replayed as a loop.
Unclear send(const Plant& plant, Draw& draw, World& w)
{
    const Rate& r = *w.rate;
    const std::int64_t ticks = std::max<std::int64_t>(2, w.ticksIn(toNs(plant.bodyMs)));
    std::vector<std::pair<std::int64_t, const Restart*>> restarts;
    for (const Restart& x : plant.restarts) {
        const std::int64_t t = std::clamp<std::int64_t>(w.tickFrom(toNs(x.atMs)), 1, ticks - 1);
        if (!restarts.empty() && restarts.back().first >= t) {
            return Unclear::Restart;  // two in one frame: drawn apart
        }
        restarts.emplace_back(t, &x);
    }
    struct Quiet {
        std::int64_t tick, length;
        bool untold;
    };
    std::vector<Quiet> pauses;
    for (const Pause& q : plant.pauses) {
        const std::int64_t t = std::clamp<std::int64_t>(w.tickFrom(toNs(q.atMs)), 1, ticks - 1);
        pauses.push_back(
            {t, std::max<std::int64_t>(1, w.ticksIn(toNs(q.lengthMs))), toNs(q.lengthMs) >= kLongPauseNs});
    }
    std::sort(pauses.begin(), pauses.end(), [](const Quiet& a, const Quiet& b) { return a.tick < b.tick; });

    // Numbers from near a 16-bit wrap at times, so that one comes soon.
    std::uint32_t seq0 =
        draw.chance(0.3) ? (draw.u32() | 0xFFFF) -
                               static_cast<std::uint32_t>(draw.between(std::int64_t{0}, std::int64_t{3000}))
                         : draw.u32();
    seq0 = plant.firstSeq.value_or(seq0);
    const std::uint32_t ts0 = draw.u32();
    w.high = draw.u32() >> 16;
    if (plant.highHalf) {
        w.high = *plant.highHalf;
    }
    w.clocks = {Clock{ts0, 0, 0}};
    w.segs = {Segment{0, 0}};
    w.steps.clear();
    w.sent.clear();
    w.sent.reserve(static_cast<std::size_t>(ticks) * r.perTick);
    std::uint32_t seq = seq0, clock = 0;
    std::int64_t paused = 0;
    std::vector<std::int64_t> firstStamps{0};  // when segments began with the first timestamps
    std::optional<std::uint32_t> fixed;
    std::size_t ri = 0, pi = 0;
    // Packets spread evenly over a frame.
    std::vector<std::int64_t> offsets(r.perTick);
    for (std::uint32_t j = 0; j < r.perTick; ++j) {
        offsets[j] = w.tickNs(1) * j / r.perTick;
    }

    const auto restart = [&](const Restart& x, std::int64_t k, std::int64_t wt, bool untold) -> Unclear {
        const std::uint32_t last = seq - 1;
        const std::uint32_t lastWire = w.wire(last);
        std::optional<std::uint32_t> base;
        switch (x.stamps) {
        case Stamps::GoOn:
            break;
        case Stamps::Anew:
            for (unsigned tries = 0; !base && tries < 64; ++tries) {
                if (const std::uint32_t v = draw.u32(); w.far(v, 1u << 25)) {
                    base = v - w.tickTs(wt);
                }
            }
            if (!base) {
                return Unclear::Restart;
            }
            break;
        case Stamps::Stepped:
            base = w.clocks[clock].base + static_cast<std::uint32_t>(x.tsStep);
            break;
        case Stamps::First:
            if (w.tickNs(wt) - firstStamps.back() < w.gapNs) {
                return Unclear::FirstTooSoon;
            }
            base = ts0 - w.tickTs(wt);
            break;
        }
        // A clock that starts anew less than a clock's course (2^22 ticks,
        // 45 s at 90 kHz) ahead of where the last one was reads as the
        // same clock going on.
        const bool stepsOnly = x.numbers == Numbers::Continue && x.stamps == Stamps::Stepped;
        if (base && !stepsOnly && !w.sent.empty() && *base + w.tickTs(wt) - w.sent.back().ts < kOneCourse) {
            return Unclear::Restart;
        }
        const Go go = x.stamps != Stamps::GoOn ? Go::No : untold ? Go::Untold : Go::Yes;
        const auto fits = [&](std::uint32_t to) { return w.classify(lastWire, w.wire(to), go); };
        std::uint32_t to = 0;
        switch (x.numbers) {
        case Numbers::Random:
        case Numbers::Fixed:
            if (x.numbers == Numbers::Fixed && fixed) {
                to = *fixed;
                break;
            }
            for (unsigned tries = 0;; ++tries) {
                to = draw.u32();
                if (fits(to) == Class::New) {
                    break;
                }
                if (tries == 64) {
                    return Unclear::Restart;
                }
            }
            if (x.numbers == Numbers::Fixed) {
                fixed = to;
            }
            break;
        case Numbers::First:
            if (w.tickNs(k) < 250 * kMsNs) {
                return Unclear::FirstTooSoon;
            }
            to = seq0;
            break;
        case Numbers::Back:
            to = last - static_cast<std::uint32_t>(x.amount);
            break;
        case Numbers::Ahead:
        case Numbers::Continue:
            to = last + static_cast<std::uint32_t>(x.amount);
            break;
        }
        const Class c = fits(to);
        seq = to;
        if (stepsOnly) {
            // The timestamps step while the numbers go on (a grandmaster
            // change): the same stream, on a clock of its own from here.
            if (x.amount < 1 || x.amount > kNearAhead) {
                return Unclear::Restart;
            }
            w.clocks.push_back({*base, wt, wt});
            clock = static_cast<std::uint32_t>(w.clocks.size() - 1);
            w.segs.back().endClock = clock;
            w.steps.push_back(static_cast<std::uint32_t>(w.sent.size()));
            return Unclear::None;
        }
        if (x.numbers == Numbers::Continue) {
            return x.stamps == Stamps::GoOn && c == Class::Continues ? Unclear::None : Unclear::Restart;
        }
        if (c != Class::New) {
            return Unclear::Restart;
        }
        if (base) {
            w.clocks.push_back({*base, wt, wt});
            clock = static_cast<std::uint32_t>(w.clocks.size() - 1);
        }
        w.segs.push_back({static_cast<std::uint32_t>(w.sent.size()), clock});
        if (x.stamps == Stamps::First) {
            firstStamps.push_back(w.tickNs(wt));
        }
        return Unclear::None;
    };

    for (std::int64_t k = 0; k < ticks; ++k) {
        bool untold = false;
        for (; pi < pauses.size() && pauses[pi].tick == k; ++pi) {
            paused += pauses[pi].length;
            untold = untold || pauses[pi].untold;
        }
        const std::int64_t wt = k + paused;
        if (ri < restarts.size() && restarts[ri].first == k) {
            if (const Unclear u = restart(*restarts[ri].second, k, wt, untold); u != Unclear::None) {
                return u;
            }
            ++ri;
        } else if (untold) {
            return Unclear::LongPause;
        }
        const std::uint32_t ts = w.clocks[clock].base + w.tickTs(wt);
        w.clocks[clock].toTick = wt;
        const std::int64_t t0 = w.tickNs(wt);
        const auto seg = static_cast<std::uint32_t>(w.segs.size() - 1);
        for (std::uint32_t j = 0; j < r.perTick; ++j) {
            w.sent.push_back({t0 + offsets[j], seq++, ts, seg});
        }
    }

    if (plant.loops > 1) {
        // The capture again, as it was: its seam is a restart to its first
        // number and timestamp, its copies long out of the table.
        const std::size_t n = w.sent.size(), segs = w.segs.size();
        const auto clocks = static_cast<std::uint32_t>(w.clocks.size());
        const std::int64_t lengthNs = w.tickNs(ticks + paused);
        if (w.classify(w.wire(w.sent.back().seq), w.wire(w.sent.front().seq), Go::No) != Class::New
            || lengthNs - firstStamps.back() < w.gapNs) {
            return Unclear::Loop;
        }
        w.sent.reserve(n * plant.loops);
        for (std::uint32_t loop = 1; loop < plant.loops; ++loop) {
            for (std::size_t s = 0; s < segs; ++s) {
                w.segs.push_back({w.segs[s].first + static_cast<std::uint32_t>(n * loop),
                                  w.segs[s].clock + clocks * loop, w.segs[s].endClock + clocks * loop});
            }
            for (std::size_t i = 0; i < n; ++i) {
                Sent s = w.sent[i];
                s.at += lengthNs * loop;
                s.seg += static_cast<std::uint32_t>(segs * loop);
                w.sent.push_back(s);
            }
        }
    }
    return Unclear::None;
}

// What leg `leg` brings of the sender's packets, in the order it brings them.
void copies(const Plant& plant, unsigned leg, Draw& d, const World& w, std::vector<Arrival>& out)
{
    Fast draw(d.bits());
    out.clear();
    if (plant.dead[leg]) {
        return;
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> outages;
    for (const Outage& o : plant.outages) {
        if (o.leg == leg) {
            outages.emplace_back(toNs(o.fromMs), toNs(o.toMs));
        }
    }
    std::sort(outages.begin(), outages.end());
    for (std::size_t k = 1; k < outages.size();) {  // one interval where they overlap
        if (outages[k].first <= outages[k - 1].second) {
            outages[k - 1].second = std::max(outages[k - 1].second, outages[k].second);
            outages.erase(outages.begin() + static_cast<std::ptrdiff_t>(k));
        } else {
            ++k;
        }
    }
    const std::int64_t lag = toNs(plant.lagMs[leg]), jitter = toNs(plant.jitterMs);
    const std::int64_t joinAt = toNs(plant.joinMs) + toNs(plant.joinDelayMs[leg]);
    const auto lossBits = static_cast<std::uint64_t>(plant.lossPercent[leg] / 100 * 4294967296.0);
    const bool spell = plant.spell && plant.spell->leg == leg;
    const std::int64_t spellFrom = spell ? toNs(plant.spell->fromMs) : 0;
    const std::int64_t spellTo = spell ? toNs(plant.spell->toMs) : 0;
    const std::int64_t spellLag = spell ? toNs(plant.spell->lagMs) : 0;
    std::int64_t before = std::numeric_limits<std::int64_t>::min();
    std::size_t oi = 0;
    out.reserve(w.sent.size());
    for (std::uint32_t i = 0; i < w.sent.size(); ++i) {
        const std::int64_t s = w.sent[i].at;
        while (oi < outages.size() && outages[oi].second <= s) {
            ++oi;
        }
        const std::uint64_t bits = draw.bits();
        if ((oi < outages.size() && outages[oi].first <= s) || (bits >> 32) < lossBits) {
            continue;
        }
        const std::int64_t path = spell && s >= spellFrom && s < spellTo ? spellLag : lag;
        std::int64_t at =
            s + path +
            static_cast<std::int64_t>(((bits & 0xFFFFFFFF) * static_cast<std::uint64_t>(jitter)) >> 32);
        if (at < before) {
            if (before - at > 2 * jitter + 1000) {
                // Back on the shorter path: what was still on the longer
                // one is lost in the switch, so that the order holds.
                while (!out.empty() && out.back().at > at) {
                    out.pop_back();
                }
            } else {
                at = before;
            }
        }
        before = std::max(before, at);
        if (at < joinAt) {
            continue;
        }
        out.push_back({at, i, static_cast<std::uint8_t>(leg), path > kKeepNs ? Kind::Late : Kind::Good});
    }
    if (plant.swapPercent > 0) {
        for (std::size_t k = 0; k + 1 < out.size(); ++k) {
            Arrival& a = out[k];
            Arrival& b = out[k + 1];
            // (Neighbours in time: not across a pause of the sender; across a
            // restart's seam, as they come.)
            if (draw.unit() < plant.swapPercent / 100 && a.kind == Kind::Good && b.kind == Kind::Good
                && b.at - a.at <= kMsNs) {
                std::swap(a.index, b.index);
                ++k;
            }
        }
    }
}

std::uint32_t sentAt(const World& w, std::int64_t at)  // the last packet sent by then
{
    const auto it = std::upper_bound(w.sent.begin(), w.sent.end(), at,
                                     [](std::int64_t t, const Sent& s) { return t < s.at; });
    return static_cast<std::uint32_t>(std::max<std::ptrdiff_t>(0, it - w.sent.begin() - 1));
}

Unclear addStale(const Plant& plant, World& w, const Stale& st)
{
    std::vector<Arrival>& leg = w.legs[st.leg];
    const unsigned other = 1 - st.leg;
    const std::int64_t at = toNs(st.atMs);
    if (plant.dead[st.leg] || plant.dead[other] || plant.hostile != Hostile::None ||
        within(plant.outages, other, at - 20 * kMsNs, at + 20 * kMsNs) ||
        (plant.spell && toNs(plant.spell->fromMs) < at + kSecondNs &&
         toNs(plant.spell->toMs) > at - kSecondNs)) {
        return Unclear::StaleCopy;
    }
    const std::int64_t arrives = at + toNs(plant.lagMs[st.leg]);
    // As far as the stream may be when it comes: of the same segment.
    const std::uint32_t now = sentAt(w, arrives);
    const std::uint32_t src = sentAt(w, arrives - toNs(st.agoMs));
    if (arrives < toNs(plant.joinMs) + toNs(plant.joinDelayMs[st.leg]) ||
        at < toNs(plant.joinMs + plant.joinDelayMs[other]) + 20 * kMsNs ||
        w.sent.back().at < at + 20 * kMsNs || w.sent[src].seg != w.sent[now].seg ||
        arrives - w.sent[src].at < 250 * kMsNs) {
        return Unclear::StaleCopy;
    }
    // While the sender sends (not in a pause, nor across one).
    for (std::uint32_t i = src; i < now; ++i) {
        if (w.sent[i + 1].at - w.sent[i].at > 50 * kMsNs) {
            return Unclear::StaleCopy;
        }
    }
    if (w.sent[sentAt(w, at)].at < at - kMsNs ||
        w.sent[sentAt(w, arrives + 20 * kMsNs)].at < arrives + 19 * kMsNs) {
        return Unclear::StaleCopy;
    }
    // A packet some leg brought: the stream was there.
    const auto brought = [src](const std::vector<Arrival>& l) {
        return std::any_of(l.begin(), l.end(),
                           [src](const Arrival& a) { return a.kind == Kind::Good && a.index == src; });
    };
    if (!brought(w.legs[0]) && !brought(w.legs[1])) {
        return Unclear::StaleCopy;
    }
    // Its numbers must say where it lies: behind the stream, or (16 bits
    // round) far ahead of it with timestamps behind.
    const std::uint32_t back = w.sent[now].seq - w.sent[src].seq;
    if (w.numbering == Numbering::HighConstant
        && (back >= 32512 || (w.sent[now].seq & 0xFFFF) < (w.sent[src].seq & 0xFFFF))) {
        return Unclear::StaleCopy;
    }
    if (w.numbering == Numbering::Narrow && back >= 32512) {
        const std::uint32_t round = back & 0xFFFF;
        if (round < 33024 || round > 65280) {
            return Unclear::StaleCopy;
        }
    }
    const Arrival copy{arrives, src, static_cast<std::uint8_t>(st.leg), Kind::Late};
    leg.insert(std::upper_bound(leg.begin(), leg.end(), copy,
                                [](const Arrival& a, const Arrival& b) { return a.at < b.at; }),
               copy);
    return Unclear::None;
}

// A foreign sender: its numbers go on, its timestamps far from the good
// sender's.
struct Foreign {
    std::uint32_t seq = 0, ts = 0, count = 0;
    std::pair<std::uint32_t, std::uint32_t> next(const World& w)
    {
        const std::uint32_t n = count++;
        return {w.wire(seq + n), ts + w.tickTs(n / w.rate->perTick)};
    }
};

std::optional<std::uint32_t> farTimestamp(const World& w, Draw& draw, std::uint32_t avoid = 0,
                                          bool avoiding = false)
{
    for (unsigned tries = 0; tries < 256; ++tries) {
        const std::uint32_t v = draw.u32();
        if (w.far(v, 1u << 26) && (!avoiding || v - (avoid - (1u << 26)) > (1u << 27))) {
            return v;
        }
    }
    return std::nullopt;
}

Unclear hostileLeg(const Plant& plant, Draw& draw, World& w)
{
    const unsigned bad = plant.hostileLeg, good = 1 - bad;
    std::vector<Arrival>& goodLeg = w.legs[good];
    std::vector<Arrival>& out = w.legs[bad];
    if (plant.dead[good] || plant.dead[bad] || goodLeg.size() < 2 || !plant.pauses.empty() || plant.spell
        || !plant.stale.empty() || std::any_of(plant.outages.begin(), plant.outages.end(),
                                               [good](const Outage& o) { return o.leg == good; })
        || (plant.hostile == Hostile::Interleaved && plant.lagMs[bad] < plant.lagMs[good])) {
        return Unclear::HostileLeg;
    }
    // Beside the good leg, which ends last: from the pipe's start (the good
    // leg's first packet; before it, no receiver tells hostile from good),
    // or a little later.
    const std::int64_t from = goodLeg.front().at + (plant.hostileFromStart ? 0 : kMsNs / 2);
    const std::int64_t to = goodLeg.back().at - kMsNs / 2;
    const auto randomSeq = [&] { return w.wire(draw.u32()); };
    const auto ts = farTimestamp(w, draw);
    if (!ts) {
        return Unclear::HostileLeg;
    }
    const auto push = [&](std::int64_t at, std::pair<std::uint32_t, std::uint32_t> id) {
        out.push_back({at, static_cast<std::uint32_t>(w.foreign.size()), static_cast<std::uint8_t>(bad),
                       Kind::Hostile});
        w.foreign.push_back(id);
    };
    if (plant.hostile == Hostile::Interleaved) {
        // Its own copies of the good sender, a foreign packet after each.
        std::vector<Arrival> mine;
        copies(plant, bad, draw, w, mine);
        Foreign f{draw.u32(), *ts};
        out.clear();
        for (const Arrival& a : mine) {
            out.push_back(a);
            if (a.at >= from && a.at <= to) {
                push(a.at, f.next(w));
            }
        }
        return Unclear::None;
    }
    out.clear();
    const std::int64_t lag = toNs(plant.lagMs[bad]), jitter = toNs(plant.jitterMs);
    std::int64_t before = std::numeric_limits<std::int64_t>::min();
    Foreign a{draw.u32(), *ts}, b{a.seq + (w.numbering == Numbering::Wide ? 0x80000000u : 0x8000u), 0};
    if (plant.hostile == Hostile::TwoSenders) {
        const auto tb = farTimestamp(w, draw, a.ts, true);
        if (!tb) {
            return Unclear::HostileLeg;
        }
        b.ts = *tb;
    }
    std::pair<std::uint32_t, std::uint32_t> repeated{randomSeq(), *ts};
    if (plant.hostile == Hostile::Stuck) {
        // A leg stuck on a packet the good leg brought before it.
        const auto before = std::find_if(goodLeg.rbegin(), goodLeg.rend(), [from](const Arrival& a) {
            return a.kind == Kind::Good && a.at < from;
        });
        if (before == goodLeg.rend()) {
            return Unclear::HostileLeg;
        }
        repeated = {w.wire(w.sent[before->index].seq), w.sent[before->index].ts};
    }
    std::uint32_t last = repeated.first;
    bool alternate = false;
    Fast fast(draw.bits());
    const auto noise = [&fast] { return static_cast<std::uint32_t>(fast.bits() >> 32); };
    for (const Sent& s : w.sent) {
        const std::uint64_t bits = fast.bits();
        const std::int64_t at = std::max(
            before,
            s.at + lag +
                static_cast<std::int64_t>(((bits & 0xFFFFFFFF) * static_cast<std::uint64_t>(jitter)) >> 32));
        before = at;
        if (at < from || at > to) {
            continue;
        }
        switch (plant.hostile) {
        case Hostile::Random: {
            // No two in a row that go on from each other: that would be a
            // sender, not noise.
            std::uint32_t seq = w.wire(noise());
            for (unsigned tries = 0; tries < 64; ++tries) {
                const auto [step, half] = w.step(last, seq);
                if (half != 0 && (step < -kNearBack || step > w.span)) {
                    break;
                }
                seq = w.wire(noise());
            }
            last = seq;
            std::uint32_t t = noise();
            for (unsigned tries = 0; tries < 64 && !w.far(t, 1u << 26); ++tries) {
                t = noise();
            }
            push(at, {seq, t});
            break;
        }
        case Hostile::Repeated:
        case Hostile::Stuck:
            push(at, repeated);
            break;
        case Hostile::TwoSenders:
            push(at, (alternate ? b : a).next(w));
            alternate = !alternate;
            break;
        default:
            break;
        }
    }
    return Unclear::None;
}

// The truth must be clear from what the legs brought: checked once the
// arrivals are known.
Unclear clearFromArrivals(World& w)
{
    constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
    const std::size_t nSeg = w.segs.size();
    struct Seen {
        std::int64_t firstAt = kNever;
        std::array<std::int64_t, 2> legFirstAt{kNever, kNever}, legSecondAt{kNever, kNever};
        std::array<std::uint32_t, 2> legMin{UINT32_MAX, UINT32_MAX}, legMax{0, 0};
        std::uint32_t min = UINT32_MAX, max = 0;
    };
    std::vector<Seen> seen(nSeg);
    std::vector<std::uint8_t>& got = w.got;
    got.assign(w.sent.size(), 0);
    for (const std::vector<Arrival>& leg : w.legs) {
        for (const Arrival& a : leg) {
            if (a.kind != Kind::Good) {
                continue;
            }
            got[a.index] = 1;
            Seen& s = seen[w.sent[a.index].seg];
            s.firstAt = std::min(s.firstAt, a.at);
            if (s.legFirstAt[a.leg] == kNever) {
                s.legFirstAt[a.leg] = a.at;
            } else if (s.legSecondAt[a.leg] == kNever) {
                s.legSecondAt[a.leg] = a.at;
            }
            s.legMin[a.leg] = std::min(s.legMin[a.leg], a.index);
            s.legMax[a.leg] = std::max(s.legMax[a.leg], a.index);
            s.min = std::min(s.min, a.index);
            s.max = std::max(s.max, a.index);
        }
    }
    // Each segment shown, and confirmed (a second packet on one leg, or
    // its twin on the other), before any later one shows.
    std::int64_t laterFirst = kNever;
    bool firstOne = true;
    std::vector<std::uint32_t> brought;
    for (std::size_t s = 0; s < nSeg; ++s) {
        if (seen[s].firstAt != kNever) {
            brought.push_back(static_cast<std::uint32_t>(s));
        }
    }
    for (std::size_t k = brought.size(); k-- > 0;) {
        const Seen& s = seen[brought[k]];
        std::int64_t confirmed = std::min(s.legSecondAt[0], s.legSecondAt[1]);
        if (s.legFirstAt[0] != kNever && s.legFirstAt[1] != kNever) {
            confirmed = std::min(confirmed, std::max(s.legFirstAt[0], s.legFirstAt[1]));
        }
        firstOne = k == 0;
        // (The pipe's first segment may show after the next when the
        // timestamps go on across their seam: time tells it is older.)
        const bool before = firstOne && brought.size() > 1 && brought[1] == brought[0] + 1
                            && w.segs[brought[1]].clock == w.segs[brought[0]].endClock;
        if (!before
            && ((!firstOne && confirmed == kNever) || (confirmed != kNever && confirmed >= laterFirst)
                || s.firstAt >= laterFirst)) {
            return Unclear::Unfollowed;
        }
        laterFirst = std::min(laterFirst, s.firstAt);
    }
    // A leg that joins, or comes back after a silence longer than the table
    // holds, with a packet the sender replays, while the other leg is still
    // before the replay, cannot be told from a leg that lags past the budget.
    for (unsigned leg = 0; leg < 2; ++leg) {
        const std::vector<Arrival>& other = w.legs[1 - leg];
        std::int64_t last = std::numeric_limits<std::int64_t>::min();
        for (const Arrival& a : w.legs[leg]) {
            if (a.kind != Kind::Good) {
                continue;
            }
            const bool joins = last == std::numeric_limits<std::int64_t>::min() || a.at - last > kKeepNs;
            last = a.at;
            const Sent& y = w.sent[a.index];
            if (!joins || y.seg == 0) {
                continue;
            }
            const auto before = std::find_if(other.rbegin(), other.rend(), [&](const Arrival& b) {
                return b.kind == Kind::Good && b.at <= a.at;
            });
            if (before == other.rend() || w.sent[before->index].seg >= y.seg) {
                continue;
            }
            if (std::any_of(w.sent.begin(), w.sent.begin() + a.index, [&](const Sent& x) {
                    return x.ts == y.ts && w.wire(x.seq) == w.wire(y.seq);
                })) {
                return Unclear::Unfollowed;
            }
        }
    }
    // At the pipe's start the card knows no rate yet: a leg whose first
    // packet is of a later segment than what the other leg brought before
    // it must show the restart by its numbers.
    std::array<const Arrival*, 2> firsts{};
    for (unsigned leg = 0; leg < 2; ++leg) {
        const auto good = std::find_if(w.legs[leg].begin(), w.legs[leg].end(),
                                       [](const Arrival& a) { return a.kind == Kind::Good; });
        firsts[leg] = good == w.legs[leg].end() ? nullptr : &*good;
    }
    if (firsts[0] != nullptr && firsts[1] != nullptr) {
        const unsigned later = firsts[1]->at < firsts[0]->at ? 0 : 1;
        const Sent& y = w.sent[firsts[later]->index];
        const std::vector<Arrival>& other = w.legs[1 - later];
        const auto before = std::find_if(other.rbegin(), other.rend(), [&](const Arrival& a) {
            return a.kind == Kind::Good && a.at <= firsts[later]->at;
        });
        if (before != other.rend()) {
            const Sent& x = w.sent[before->index];
            if (x.seg < y.seg
                && w.classify(w.wire(x.seq), w.wire(y.seq), w.goesOn(x.seg, x.at, y.seg, y.at)) != Class::New) {
                return Unclear::SeamOfStream;
            }
            // Later in time yet numbered behind in the same high half: a
            // sender that keeps no high half, across a wrap, reads the same.
            if (w.numbering != Numbering::Narrow && x.seg != y.seg && y.ts != x.ts && y.ts - x.ts < (1u << 22)
                && w.wire(y.seq) >> 16 == w.wire(x.seq) >> 16 && w.wire(y.seq) < w.wire(x.seq)) {
                return Unclear::SeamOfStream;
            }
            // Either side of a step of the clock while the numbers go on: a
            // restart reads the same until the lagging leg reaches the step.
            const auto [lo, hi] = std::minmax(before->index, firsts[later]->index);
            if (std::any_of(w.steps.begin(), w.steps.end(), [&](std::uint32_t k) { return k > lo && k <= hi; })) {
                return Unclear::SeamOfStream;
            }
        }
    }
    // A leg that crosses such a step alone, with 16 bits and more lost than
    // reordering explains or after a silence longer than the table holds:
    // only the time tells it from a restart, too loosely at 16 bits.
    if (w.numbering != Numbering::Wide) {
        for (const std::uint32_t k : w.steps) {
            for (unsigned leg = 0; leg < 2; ++leg) {
                const std::vector<Arrival>& mine = w.legs[leg];
                const auto after = std::find_if(mine.begin(), mine.end(), [&](const Arrival& a) {
                    return a.kind == Kind::Good && a.index >= k;
                });
                if (after == mine.end()) {
                    continue;
                }
                const auto lastBefore = std::find_if(std::make_reverse_iterator(after), mine.rend(), [&](const Arrival& a) {
                    return a.kind == Kind::Good && a.index < k;
                });
                if (lastBefore == mine.rend()) {
                    continue;
                }
                const bool far = after->index - lastBefore->index > kNearAhead || after->at - lastBefore->at >= kKeepNs;
                const std::vector<Arrival>& theirs = w.legs[1 - leg];
                const bool carried = std::any_of(theirs.begin(), theirs.end(), [&](const Arrival& a) {
                    return a.kind == Kind::Good && a.index < after->index && a.at <= after->at
                           && a.at > after->at - 3 * kMsNs;
                });
                if (far && !carried) {
                    return Unclear::SeamOnLeg;
                }
            }
        }
    }
    // Across each restart the numbers must say so, on the stream and on
    // each leg.
    for (std::size_t k = 1; k < brought.size(); ++k) {
        const Seen& a = seen[brought[k - 1]];
        const Seen& b = seen[brought[k]];
        const Sent& x = w.sent[a.max];
        const Sent& y = w.sent[b.min];
        if (w.classify(w.wire(x.seq), w.wire(y.seq), w.goesOn(x.seg, x.at, y.seg, y.at)) != Class::New) {
            return Unclear::SeamOfStream;
        }
    }
    for (unsigned leg = 0; leg < 2; ++leg) {
        const Seen* before = nullptr;
        for (const std::uint32_t s : brought) {
            const Seen& now = seen[s];
            if (now.legFirstAt[leg] == kNever) {
                continue;
            }
            if (before != nullptr) {
                const Sent& x = w.sent[before->legMax[leg]];
                const Sent& y = w.sent[now.legMin[leg]];
                if (w.classify(w.wire(x.seq), w.wire(y.seq), w.goesOn(x.seg, x.at, y.seg, y.at)) !=
                    Class::New) {
                    return Unclear::SeamOnLeg;
                }
            }
            before = &now;
        }
    }
    // A stretch no leg brought as long as the window, or (16 bits) nearly a
    // wrap: the numbers cannot reach across it (the card takes it for a
    // restart), nor can the time tell how many wraps it took.
    const std::int64_t reach = w.numbering == Numbering::Wide ? w.window : std::min<std::int64_t>(w.window, 0xF000);
    for (const std::uint32_t s : brought) {
        std::optional<std::uint32_t> prev;
        for (std::uint32_t i = seen[s].min; i <= seen[s].max; ++i) {
            if (got[i] == 0) {
                continue;
            }
            if (prev && static_cast<std::int64_t>(w.sent[i].seq - *prev) >= reach) {
                return Unclear::Gap;
            }
            prev = w.sent[i].seq;
        }
    }
    // A constant high half is found when a leg's numbers cross a wrap of
    // the low half in a step: one that crosses further is no restart.
    if (w.numbering == Numbering::HighConstant) {
        for (const std::vector<Arrival>& leg : w.legs) {
            std::optional<std::uint32_t> before;
            for (const Arrival& a : leg) {
                if (a.kind == Kind::Hostile) {
                    continue;
                }
                const std::uint32_t low = w.sent[a.index].seq & 0xFFFF;
                if (before && low < *before && ((low - *before) & 0xFFFF) > kNearAhead
                    && ((low - *before) & 0xFFFF) < 0x8000) {
                    return Unclear::Wrap;
                }
                before = low;
            }
        }
    }
    return Unclear::None;
}

Unclear build(const Plant& plant, World& w)
{
    Draw draw(plant.seed);
    w.rate = &kRates[plant.rate];
    w.numbering = w.rate->audio ? Numbering::Narrow : plant.numbering;
    w.foreign.clear();
    w.window = cardWindow(*w.rate);
    w.span = w.numbering == Numbering::Wide ? w.window : std::min<std::int64_t>(w.window, 32768);
    // A copy the card took is held kKeepNs from its arrival; the same
    // identity sent again must come later than that on either leg.
    w.gapNs = std::max<std::int64_t>(250 * kMsNs,
                                     kKeepNs + toNs(skewMs(plant) + 2 * plant.jitterMs + 10));
    if (const Unclear u = send(plant, draw, w); u != Unclear::None) {
        return u;
    }
    if (plant.spell) {
        // Late by the budget, beside a leg that carries the stream
        // meanwhile; the late leg's own numbers go on into it.
        const Spell& s = *plant.spell;
        const unsigned other = 1 - s.leg;
        const std::int64_t from = toNs(s.fromMs), to = toNs(s.toMs), lag = toNs(s.lagMs);
        bool restarted = false;
        for (std::size_t k = 1; k < w.segs.size(); ++k) {
            const std::int64_t at = w.sent[w.segs[k].first].at;
            restarted = restarted || (at >= from - kMsNs && at <= to + kMsNs);
        }
        bool paused = false;
        for (std::size_t i = sentAt(w, from - 300 * kMsNs); i + 1 < w.sent.size() && w.sent[i].at < to + lag;
             ++i) {
            paused = paused || w.sent[i + 1].at - w.sent[i].at > 50 * kMsNs;
        }
        if (plant.dead[0] || plant.dead[1] || plant.hostile != Hostile::None || restarted || paused
            || w.sent.back().at < to + lag + 10 * kMsNs
            || from < toNs(plant.joinMs + plant.joinDelayMs[s.leg]) + 60 * kMsNs
            || from < toNs(plant.joinMs + plant.joinDelayMs[other]) + 10 * kMsNs
            || within(plant.outages, other, from - 10 * kMsNs, to + lag + 10 * kMsNs)
            || within(plant.outages, s.leg, from - 5 * kMsNs, to)) {
            return Unclear::Spell;
        }
    }
    for (unsigned leg = 0; leg < 2; ++leg) {
        if (plant.hostile == Hostile::None || leg != plant.hostileLeg) {
            copies(plant, leg, draw, w, w.legs[leg]);
        }
    }
    // A leg past the budget where the other leg no longer goes on is the
    // only leg there: no receiver tells it late.
    for (unsigned leg = 0; leg < 2; ++leg) {
        const std::vector<Arrival>& other = w.legs[1 - leg];
        const std::int64_t end = other.empty() ? std::numeric_limits<std::int64_t>::min() : other.back().at;
        std::erase_if(w.legs[leg], [end](const Arrival& a) { return a.kind == Kind::Late && a.at > end; });
    }
    if (plant.hostile != Hostile::None) {
        if (const Unclear u = hostileLeg(plant, draw, w); u != Unclear::None) {
            return u;
        }
    }
    for (const Stale& st : plant.stale) {
        if (const Unclear u = addStale(plant, w, st); u != Unclear::None) {
            return u;
        }
    }
    return clearFromArrivals(w);
}

// ----------------------------------------------------------- the generator

// One seed, one plant. Shapes that would make the truth unclear are drawn
// again from the same stream.
struct Drawn {
    Plant plant;
    std::array<unsigned, static_cast<unsigned>(Unclear::Count)> redrawn{};
    bool ok = false;
};

Plant drawPlant(Draw& d)
{
    Plant p;
    p.seed = d.bits();
    p.rate = d.weighted(kRateWeights);
    const Rate& rate = kRates[p.rate];
    const bool audio = rate.audio;
    p.numbering = audio ? Numbering::Narrow
                        : std::array{Numbering::Wide, Numbering::HighConstant, Numbering::Narrow}[d.weighted(
                              std::array<unsigned, 3>{45, 20, 35})];
    const auto [shortest, longest] = kRateDurations[p.rate];
    p.bodyMs = audio && d.chance(0.15) ? d.between(2000.0, 9000.0) : d.between(shortest, longest);

    // Skew: none, a little, up to the budget; either leg lagging.
    const double r = d.unit();
    const double skew = r < 0.3    ? d.between(0.0, 0.03)
                        : r < 0.55 ? d.between(0.03, 10.0)
                                   : d.between(10.0, 100.0);
    const unsigned lagging = static_cast<unsigned>(d.bits() & 1), leading = 1 - lagging;
    p.lagMs[leading] = d.between(0.0, 0.5);
    // A sender of 16-bit numbers reaches 65,536 slots of the card's table:
    // they hold 100 ms of skew up to 2.6 M packets a second, less above.
    // Timestamps tell ahead from behind further than half a wrap, as long as
    // a frame holds fewer than half a wrap of packets: else a leg that joins
    // further ahead than half a wrap cannot be told from one behind.
    const double wrapMs = 65536.0 / packetsPerSecond(rate) * 1000.0;
    const double most16 = std::min(100.0 * std::min(1.0, 2.6e6 / packetsPerSecond(rate)),
                                   rate.perTick < 32768 ? 1e9 : wrapMs / 2)
                          - 1.0;
    p.lagMs[lagging] = p.lagMs[leading] + (p.numbering == Numbering::Wide ? skew : std::min(skew, most16));
    const double j = d.unit();
    p.jitterMs = j < 0.3 ? 0.0 : j < 0.6 ? d.between(0.005, 0.03) : d.between(0.05, 0.5);
    if (d.chance(0.1)) {
        p.swapPercent = d.between(0.1, 2.0);
    }
    const bool one = d.chance(0.04);
    if (one) {
        p.dead[d.bits() & 1] = true;
    }
    const double gapMs = std::max(250.0, 200.0 + skew + 2 * p.jitterMs + 10);
    if (!one && p.rate <= k2160 && d.chance(0.08)) {
        p.loops = static_cast<unsigned>(d.between(std::int64_t{2}, std::int64_t{4}));
        p.bodyMs = std::max(gapMs + 1, d.between(250.0, audio ? 2500.0 : p.rate >= k1080 ? 400.0 : 800.0));
    }
    // Pauses (not in loops): a second or so, or long enough that the
    // timestamps cannot say the clock went on (then the sender restarts).
    double pausedMs = 0;
    std::optional<double> longPauseAt;
    if (p.loops == 1 && d.chance(0.08)) {
        const bool longOne = d.chance(0.25);
        const Pause q{d.between(0.2, 0.8) * p.bodyMs,
                      longOne ? d.between(60e3, 45 * 60e3) : d.between(300.0, 3000.0)};
        p.pauses.push_back(q);
        pausedMs = q.lengthMs;
        if (longOne) {
            longPauseAt = q.atMs;
        }
    }
    const double totalMs = p.bodyMs * p.loops + pausedMs;
    const auto wallOf = [&](double streamMs) {
        return streamMs + (!p.pauses.empty() && streamMs >= p.pauses[0].atMs ? pausedMs : 0);
    };
    // The card joins mid-stream (both legs at about the same moment, or
    // one later), or listens before the sender starts.
    if (d.chance(0.55)) {
        p.joinMs = d.between(110.0, std::min(250.0, std::max(110.0, totalMs - 150)));
    }
    if (d.chance(0.7)) {
        p.joinDelayMs = {d.between(0.0, 0.5), d.between(0.0, 0.5)};
    } else {
        p.joinDelayMs[d.bits() & 1] = d.between(1.0, 400.0);
    }
    for (double& loss : p.lossPercent) {
        const double l = d.unit();
        loss = l < 0.45 ? 0.0 : l < 0.55 ? d.between(0.0, 0.1) : d.between(0.0, 5.0);
    }

    // Restarts.
    const double rc = d.unit();
    const std::int64_t count = rc < 0.35   ? 0
                               : rc < 0.7  ? d.between(std::int64_t{1}, std::int64_t{2})
                               : rc < 0.85 ? d.between(std::int64_t{3}, std::int64_t{6})
                               : rc < 0.95 || p.rate > k1080 ? d.between(std::int64_t{7}, std::int64_t{15})
                                                              : d.between(std::int64_t{16}, std::int64_t{40});
    const std::uint32_t window = cardWindow(rate);
    const std::int64_t span = p.numbering == Numbering::Wide ? window : std::min<std::int64_t>(window, 32768);
    const std::int64_t half = p.numbering == Numbering::Wide ? std::int64_t{1} << 31 : 1 << 15;
    // At the start of a frame (audio: a packet), one a frame at most.
    const double tickMs = 1000.0 * rate.ticksDen / rate.ticksNum;
    const auto frameStart = [&](double ms) {
        const auto tick = static_cast<std::int64_t>(std::ceil(ms / tickMs - 1e-9));
        return static_cast<double>(tick * kSecondNs * rate.ticksDen / rate.ticksNum) / 1e6;
    };
    std::vector<double> times;
    for (std::int64_t k = 0; k < count; ++k) {
        times.push_back(frameStart(d.between(2.0, p.bodyMs - 2 * tickMs)));
    }
    for (Pause& q : p.pauses) {
        q.atMs = frameStart(q.atMs);
    }
    if (longPauseAt) {
        *longPauseAt = p.pauses[0].atMs;
        times.push_back(*longPauseAt);
    }
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    std::erase_if(times, [&](double t) { return t < 1 || t > p.bodyMs - tickMs; });
    double lastFirstStamps = 0;
    for (const double at : times) {
        Restart x{at,
                  std::array{Numbers::Random, Numbers::Fixed, Numbers::First, Numbers::Back, Numbers::Ahead,
                             Numbers::Continue}[d.weighted(std::array<unsigned, 6>{25, 15, 15, 15, 10, 20})],
                  std::array{Stamps::GoOn, Stamps::Anew, Stamps::Stepped,
                             Stamps::First}[d.weighted(std::array<unsigned, 4>{40, 25, 20, 15})]};
        const bool afterLongPause = longPauseAt && at == *longPauseAt;
        if (x.numbers == Numbers::First && at < 260) {
            x.numbers = Numbers::Random;
        }
        if (x.numbers == Numbers::Ahead && span > half - 4096) {
            x.numbers = Numbers::Back;
        }
        if (x.numbers == Numbers::Continue && afterLongPause) {
            x.numbers = Numbers::Random;
        }
        if (x.stamps == Stamps::First && at - lastFirstStamps < gapMs + 2) {
            x.stamps = Stamps::Anew;
        }
        switch (x.numbers) {
        case Numbers::Back:
            x.amount = d.between(kNearBack + 1, std::min(2 * span, half - 2048));
            break;
        case Numbers::Ahead:
            x.amount = d.between(span, half - 2048);
            break;
        case Numbers::Continue:
            // The numbers go on by a jump, or (a grandmaster change) by one
            // or a few lost while the timestamps step.
            if (d.chance(0.3) && std::none_of(p.pauses.begin(), p.pauses.end(), [&](const Pause& q) {
                    return q.atMs == at;
                })) {
                x.stamps = Stamps::Stepped;
                x.amount = d.between(std::int64_t{1}, kNearAhead);
            } else {
                x.stamps = Stamps::GoOn;
                x.amount = d.between(std::int64_t{2}, std::max<std::int64_t>(2, span / 4));
            }
            break;
        default:
            break;
        }
        if (x.stamps == Stamps::Stepped) {
            const std::int64_t minute = 60 * static_cast<std::int64_t>(rate.clockHz);
            x.tsStep = d.chance(0.5) ? d.between(2 * minute, 180 * minute)
                                     : -d.between(static_cast<std::int64_t>(rate.clockHz), 180 * minute);
        }
        if (x.stamps == Stamps::First) {
            lastFirstStamps = at;
        }
        p.restarts.push_back(x);
    }

    // Outages, at any moment: the whole start of a leg, a few packets, a
    // few frames; one on the leading leg across a restart.
    const double oc = d.unit();
    const unsigned outages = oc < 0.4   ? 0
                             : oc < 0.7 ? 1
                             : oc < 0.9 ? 2
                                        : static_cast<unsigned>(d.between(std::int64_t{3}, std::int64_t{5}));
    for (unsigned k = 0; k < outages; ++k) {
        const unsigned leg = static_cast<unsigned>(d.bits() & 1);
        const double from = d.chance(0.15) ? 0.0 : d.between(0.0, totalMs);
        const double lr = d.unit();
        const double length = lr < 0.45  ? d.between(0.05, 5.0)
                              : lr < 0.8 ? d.between(5.0, 60.0)
                                         : d.between(60.0, 400.0);
        p.outages.push_back({leg, from, from + length});
    }
    if (!p.restarts.empty() && skew >= 1 && d.chance(0.3)) {
        const double at = wallOf(p.restarts[d.bits() % p.restarts.size()].atMs);
        p.outages.push_back({leading, at - d.between(0.0, 5.0), at + d.between(1.0, 60.0)});
    }
    // A leg past the budget for a while and back.
    if (!one && d.chance(0.07) && totalMs > p.joinMs + 200) {
        const double from = d.between(p.joinMs + 100, totalMs - 60);
        p.spell = Spell{static_cast<unsigned>(d.bits() & 1), from, from + d.between(10.0, 150.0),
                        d.between(250.0, 320.0)};
    }
    // Stale copies.
    if (!one && d.chance(0.08) && totalMs > 350 + p.joinMs) {
        const unsigned n = d.chance(0.7) ? 1 : 2;
        for (unsigned k = 0; k < n; ++k) {
            p.stale.push_back({static_cast<unsigned>(d.bits() & 1), d.between(p.joinMs + 300, totalMs),
                               d.between(250.0, 400.0)});
        }
    }
    // A hostile leg beside a good one.
    if (!one && d.chance(0.07)) {
        p.hostile = std::array{Hostile::Random, Hostile::Repeated, Hostile::TwoSenders, Hostile::Interleaved,
                               Hostile::Stuck}[d.bits() % 5];
        // A leg stuck on one packet of the stream beside a sender that comes
        // back to its first identities brings, in time, that very packet:
        // nothing tells the two apart.
        const bool comesBack = p.loops > 1 || std::any_of(p.restarts.begin(), p.restarts.end(), [](const Restart& r) {
                                   return r.stamps == Stamps::First;
                               });
        if (p.hostile == Hostile::Stuck && comesBack) {
            p.hostile = Hostile::Repeated;
        }
        p.hostileLeg = p.hostile == Hostile::Interleaved ? lagging : static_cast<unsigned>(d.bits() & 1);
        p.hostileFromStart = p.hostile != Hostile::Interleaved && d.chance(0.5);
        std::erase_if(p.outages, [&](const Outage& o) { return o.leg != p.hostileLeg; });
        p.pauses.clear();
        p.spell.reset();
        p.stale.clear();
    }
    // A leg past the budget from its first packet, beside a good leg, across
    // restarts whose timestamps go on. (Across one whose timestamps begin
    // anew its older run reads as a newer one; across a loop's seam it reads
    // as a leg that leads; in a pause of the sender it is alone.)
    if (!one && p.hostile == Hostile::None && !p.spell && p.pauses.empty() && p.loops == 1
        && std::all_of(p.restarts.begin(), p.restarts.end(), [](const Restart& r) { return r.stamps == Stamps::GoOn; })
        && d.chance(0.04)) {
        p.lagMs[lagging] = p.lagMs[leading] + d.between(230.0, 400.0);
        std::erase_if(p.outages, [&](const Outage& o) { return o.leg == leading; });
        // (The good leg there from the start: alone, a late leg is no late one.)
        p.joinDelayMs[leading] = std::min(p.joinDelayMs[leading], 0.5);
    }
    return p;
}

Drawn generate(std::uint64_t seed, World& world)
{
    Drawn out;
    Draw d(seed);
    for (unsigned attempt = 0; attempt < 500; ++attempt) {
        out.plant = drawPlant(d);
        const Unclear u = build(out.plant, world);
        if (u == Unclear::None) {
            out.ok = true;
            return out;
        }
        ++out.redrawn[static_cast<unsigned>(u)];
    }
    return out;
}

// ------------------------------------------------------------- the oracle

enum class Check : std::uint8_t {
    NotInFrames,   // a packet a leg brought within the budget never reached the frames
    WrongVerdict,  // a verdict that does not fit the packet's segment or its copies
    RestartKind,   // Restart where the timestamps started anew, or Resync where they went on
    HostileTaken,  // a packet of a hostile leg taken
    LateTaken,     // a copy late by the budget taken
    Packets,
    Duplicates,
    LateCount,
    Resyncs,
    Lost,
    LegLost,
    Count
};
constexpr std::array<const char*, static_cast<unsigned>(Check::Count)> kCheckNames{
    "never in the frames", "wrong verdict", "Restart/Resync kind", "hostile taken", "late copy taken",
    "packets", "duplicates", "late", "resyncs", "lost", "leg lost"};

// The shapes the merge got wrong before (a plant may have several).
enum class Shape : std::uint8_t {
    SkewedStart,
    FirstAgain,
    ZeroSkewRestart,
    RestartInLeadingOutage,
    RepeatedIdentity,
    LateLegAcrossRestart,
    ClockStep,
    Count
};
constexpr std::array<const char*, static_cast<unsigned>(Shape::Count)> kShapeNames{
    "skewed start", "first numbers again (restart or loop)", "zero-skew restart",
    "restart inside the leading leg's outage", "repeated identity beside a good leg",
    "a leg past the budget across a restart", "timestamps step while the numbers go on"};

std::array<bool, static_cast<unsigned>(Shape::Count)> shapesOf(const Plant& p, const World& w)
{
    std::array<bool, static_cast<unsigned>(Shape::Count)> s{};
    const bool both = !p.dead[0] && !p.dead[1] && p.hostile == Hostile::None;
    // The lagging leg's first packets older than the leading leg's first.
    std::array<std::uint32_t, 2> firstIndex{UINT32_MAX, UINT32_MAX};
    for (unsigned leg = 0; leg < 2; ++leg) {
        const auto good = std::find_if(w.legs[leg].begin(), w.legs[leg].end(),
                                       [](const Arrival& a) { return a.kind == Kind::Good; });
        firstIndex[leg] = good == w.legs[leg].end() ? UINT32_MAX : good->index;
    }
    const unsigned lead = leadingLeg(p);
    s[static_cast<unsigned>(Shape::SkewedStart)] =
        both && skewMs(p) >= 0.05 && firstIndex[1 - lead] < firstIndex[lead];
    s[static_cast<unsigned>(Shape::FirstAgain)] =
        p.loops > 1 || std::any_of(p.restarts.begin(), p.restarts.end(),
                                   [](const Restart& r) { return r.numbers == Numbers::First; });
    s[static_cast<unsigned>(Shape::ZeroSkewRestart)] = both && skewMs(p) < 0.05 && w.segs.size() > 1;
    for (std::size_t k = 1; k < w.segs.size(); ++k) {
        const std::int64_t at = w.sent[w.segs[k].first].at;
        for (const Outage& o : p.outages) {
            s[static_cast<unsigned>(Shape::RestartInLeadingOutage)] |=
                both && skewMs(p) >= 1 && o.leg == leadingLeg(p) && toNs(o.fromMs) <= at && toNs(o.toMs) > at;
        }
    }
    s[static_cast<unsigned>(Shape::RepeatedIdentity)] =
        p.hostile == Hostile::Repeated || p.hostile == Hostile::Stuck;
    s[static_cast<unsigned>(Shape::LateLegAcrossRestart)] = skewMs(p) >= 230 && w.segs.size() > 1;
    s[static_cast<unsigned>(Shape::ClockStep)] = !w.steps.empty();
    return s;
}

const char* name(Verdict v)
{
    constexpr std::array names{"Accept", "Duplicate", "Late", "Resync", "Restart", "Previous"};
    return names[static_cast<unsigned>(v)];
}

struct Outcome {
    std::array<std::uint64_t, static_cast<unsigned>(Check::Count)> failed{};
    std::vector<std::string> notes;  // the first arrivals the oracle disagreed with
    std::string counts;
    std::uint64_t notInFrames = 0;
    std::size_t arrivals = 0;
    bool legLostChecked = false;
    bool ok() const
    {
        return std::all_of(failed.begin(), failed.end(), [](std::uint64_t n) { return n == 0; });
    }
};

std::uint64_t knob(const char* name, std::uint64_t fallback);

Outcome judge(World& w)
{
    static const std::uint64_t shownNotes = knob("ZIR_MERGE_PLANT_NOTES", 6);
    Outcome out;
    out.arrivals = w.legs[0].size() + w.legs[1].size();
    const bool video = !w.rate->audio;
    St2022_7Merge merge(w.window);
    St2022_7Merge::Counters c;
    // The receiver's clock: any steady clock, here days after its start.
    const std::int64_t offset = 3 * 86400 * kSecondNs + static_cast<std::int64_t>(w.sent.size() % 977) * 1013;

    const std::size_t n = w.sent.size(), nSeg = w.segs.size();
    enum : std::uint8_t { kTaken = 1, kFramed = 2, kShowedLate = 4, kHeld = 8 };
    std::vector<std::uint8_t>& state = w.state;
    std::vector<std::uint8_t>& legs = w.got;  // the legs that brought it within the budget
    state.assign(n, 0);
    legs.assign(n, 0);
    std::vector<std::array<std::uint32_t, 2>> legFirst(nSeg,
                                                       {UINT32_MAX, UINT32_MAX}); // first arrival's index
    for (const std::vector<Arrival>& leg : w.legs) {
        for (const Arrival& a : leg) {
            if (a.kind == Kind::Good) {
                legs[a.index] |= static_cast<std::uint8_t>(1u << a.leg);
                std::uint32_t& first = legFirst[w.sent[a.index].seg][a.leg];
                first = first == UINT32_MAX ? a.index : first;
            }
        }
    }
    // Identities, for copies whose identity another packet has too (loops,
    // replays) and hostile packets: built at the first need.
    std::unordered_map<std::uint64_t, std::uint32_t> identities;
    std::vector<std::uint8_t> identityTaken;
    std::vector<std::uint32_t> canon;
    const auto key = [](std::uint32_t seq, std::uint32_t ts) { return std::uint64_t{seq} << 32 | ts; };
    const auto identityWasTaken = [&](std::uint32_t seq, std::uint32_t ts) {
        if (canon.empty()) {
            canon.resize(n);
            identityTaken.assign(n, 0);
            identities.reserve(n);
            for (std::uint32_t i = 0; i < n; ++i) {
                canon[i] = identities.try_emplace(key(w.wire(w.sent[i].seq), w.sent[i].ts), i).first->second;
                identityTaken[canon[i]] |= state[i] & kTaken;
            }
        }
        const auto it = identities.find(key(seq, ts));
        return it != identities.end() && identityTaken[it->second] != 0;
    };

    std::int64_t cur = -1, ended = -1, endedAt = 0;
    bool precededSeen = false;
    std::uint64_t takenCount = 0, duplicates = 0, lates = 0;
    std::vector<std::uint8_t> showedLate(nSeg);
    std::uint64_t held = 0;
    const auto note = [&](Check check, const Arrival& a, Verdict v, const char* why) {
        ++out.failed[static_cast<unsigned>(check)];
        if (out.notes.size() < shownNotes) {
            const bool hostile = a.kind == Kind::Hostile;
            out.notes.push_back(
                format("%.6f ms leg %u %s #%u seg %u seq 0x%08x ts 0x%08x: %s, %s (current seg %lld)",
                       static_cast<double>(a.at) / 1e6, a.leg,
                       hostile                ? "hostile"
                       : a.kind == Kind::Late ? "late"
                                              : "good",
                       hostile ? 0 : a.index, hostile ? 0 : w.sent[a.index].seg,
                       hostile ? w.foreign[a.index].first : w.wire(w.sent[a.index].seq),
                       hostile ? w.foreign[a.index].second : w.sent[a.index].ts, name(v), why,
                       static_cast<long long>(cur)));
        }
    };

    inTimeOrder(w, [&](const Arrival& a) {
        St2022_7Merge::Packet p;
        p.leg = a.leg;
        p.extended = w.numbering != Numbering::Narrow;
        if (a.kind == Kind::Hostile) {
            p.seq = w.foreign[a.index].first;
            p.timestamp = w.foreign[a.index].second;
        } else {
            p.seq = w.wire(w.sent[a.index].seq);
            p.timestamp = w.sent[a.index].ts;
        }
        p.arrivalNs = static_cast<std::uint64_t>(a.at + offset);
        const Verdict v = merge.offer(p, c);
        const bool otherClock = merge.previousOnOtherClock();
        duplicates += v == Verdict::Duplicate ? 1 : 0;
        lates += v == Verdict::Late ? 1 : 0;
        if (a.kind != Kind::Good) {
            const bool copyOfTaken = v == Verdict::Duplicate && identityWasTaken(p.seq, p.timestamp);
            if (v != Verdict::Late && !copyOfTaken) {
                note(a.kind == Kind::Hostile ? Check::HostileTaken : Check::LateTaken, a, v,
                     "expected Late (or Duplicate of an identity taken)");
            }
            return;
        }
        const std::uint32_t i = a.index;
        const auto g = static_cast<std::int64_t>(w.sent[i].seg);
        if ((state[i] & kTaken) != 0) {
            if (v != Verdict::Duplicate) {
                note(Check::WrongVerdict, a, v, "a copy of a packet taken: expected Duplicate");
            }
            return;
        }
        switch (v) {
        case Verdict::Duplicate:
            note(Check::WrongVerdict, a, v, "no copy of it was taken");
            return;
        case Verdict::Late:
            // The packet that showed a restart (or the run before the pipe's
            // first), before the card took it.
            if (g != cur && cur >= 0 && legFirst[g][a.leg] == i && showedLate[g] == 0) {
                showedLate[g] = 1;
                state[i] |= kShowedLate;
            } else if (std::popcount(legs[i]) == 2) {
                // Held back until the other leg tells: its copy, still to
                // come, must reach the frames.
                state[i] |= kHeld;
                ++held;
            } else {
                note(Check::WrongVerdict, a, v, "a packet within the budget judged late");
            }
            return;
        case Verdict::Accept:
            if (cur < 0) {
                cur = g;
            } else if (g != cur) {
                note(Check::WrongVerdict, a, v, "Accept of a segment other than the current one");
            }
            break;
        case Verdict::Restart:
        case Verdict::Resync:
            if (cur >= 0 && (!video || v == Verdict::Resync)) {
                // The card keeps the stream this restart ended open for a
                // leg that lags (video: where the timestamps began anew).
                ended = cur;
                endedAt = a.at;
            }
            if (cur < 0) {
                note(Check::WrongVerdict, a, v, "the pipe's first packet is no restart");
                cur = g;
            } else if (g <= cur) {
                note(Check::WrongVerdict, a, v, "a restart to a segment not later than the current one");
            } else {
                const Sent& before = w.sent[w.segs[static_cast<std::size_t>(cur) + 1].first - 1];
                const Go go =
                    w.goesOn(static_cast<std::uint32_t>(cur), before.at, static_cast<std::uint32_t>(g),
                             w.sent[w.segs[static_cast<std::size_t>(g)].first].at);
                if ((go == Go::Yes && v != Verdict::Restart) || (go == Go::No && v != Verdict::Resync)) {
                    note(Check::RestartKind, a, v, go == Go::Yes ? "timestamps go on: expected Restart"
                                                                 : "timestamps start anew: expected Resync");
                }
                cur = g;
            }
            break;
        case Verdict::Previous:
            if (cur < 0 || g >= cur) {
                note(Check::WrongVerdict, a, v, "Previous of a segment not older than the current one");
            } else if (ended < 0 && !precededSeen && merge.previousPrecedes()) {
                // The run before the pipe's first: the card keeps it open as
                // a stream a restart ended.
                precededSeen = true;
                ended = g;
                endedAt = a.at;
            }
            break;
        }
        state[i] |= kTaken;
        ++takenCount;
        if (!identityTaken.empty()) {
            identityTaken[canon[i]] = 1;
        }
        // An older segment's packet reaches the frames where its timestamps
        // are of the current clock (video), or where it is of the stream the
        // last restart ended and comes within the budget after it; else the
        // card keeps it out. (One of a stream two restarts back, that only a
        // leg lagging behind both brings, is not judged yet.)
        const bool framed = v != Verdict::Previous || (video && !otherClock)
                            || (g == ended && a.at < endedAt + kKeepNs);
        state[i] |= framed || g < ended ? kFramed : 0;
    });

    // Every packet brought within the budget reached the frames, but for
    // a restart's first packet that one leg alone brought and the card
    // could not take before its leg confirmed it.
    std::vector<std::uint8_t>& excused = w.excused;
    excused.assign(n, 0);
    std::uint64_t showedLost = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (legs[i] == 0 || (state[i] & kFramed) != 0) {
            continue;
        }
        if ((state[i] & kShowedLate) != 0 && std::popcount(legs[i]) == 1) {
            excused[i] = 1;
            ++showedLost;
            continue;
        }
        ++out.notInFrames;
    }
    if (out.notInFrames > 0) {
        out.failed[static_cast<unsigned>(Check::NotInFrames)] += out.notInFrames;
    }

    // The counters' truth. A restart's first packet that was given up was
    // still brought: it is no number lost. A segment of which only that
    // packet came was never followed.
    std::uint64_t lostTruth = 0, segmentsBrought = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> range(nSeg, {UINT32_MAX, 0});
    std::vector<std::uint8_t> followed(nSeg);
    for (std::uint32_t i = 0; i < n; ++i) {
        if (legs[i] != 0) {
            auto& [lo, hi] = range[w.sent[i].seg];
            lo = std::min(lo, i);
            hi = std::max(hi, i);
            followed[w.sent[i].seg] |= excused[i] == 0 ? 1 : 0;
        }
    }
    for (std::size_t s = 0; s < nSeg; ++s) {
        if (followed[s] == 0) {
            range[s] = {UINT32_MAX, 0};
            continue;
        }
        ++segmentsBrought;
        std::uint64_t count = 0;
        for (std::uint32_t i = range[s].first; i <= range[s].second; ++i) {
            count += legs[i] != 0 ? 1 : 0;
        }
        lostTruth += (w.sent[range[s].second].seq - w.sent[range[s].first].seq + 1) - count;
    }
    const auto expect = [&](Check check, std::uint64_t seen, std::uint64_t truth) {
        if (seen != truth) {
            ++out.failed[static_cast<unsigned>(check)];
        }
    };
    expect(Check::Packets, c.packets, takenCount);
    expect(Check::Duplicates, c.duplicates, duplicates);
    expect(Check::LateCount, c.late, lates);
    expect(Check::Resyncs, c.resyncs, segmentsBrought > 0 ? segmentsBrought - 1 : 0);
    expect(Check::Lost, c.lost, lostTruth);
    // A leg's lost: the numbers of every segment it reached or passed that
    // it did not bring, from its first packet to its last, inside what the
    // legs brought of each. Where a restart's first packet was given up,
    // whether its leg brought it is the card's to say: not checked.
    std::array<std::uint64_t, 2> legLostTruth{};
    out.legLostChecked =
        held == 0 && std::none_of(showedLate.begin(), showedLate.end(), [](std::uint8_t x) { return x != 0; });
    if (out.legLostChecked) {
        for (unsigned leg = 0; leg < 2; ++leg) {
            std::uint32_t first = UINT32_MAX, last = 0;
            std::uint64_t mine = 0;
            for (std::uint32_t i = 0; i < n; ++i) {
                if ((legs[i] >> leg & 1) != 0) {
                    first = std::min(first, i);
                    last = i;
                    ++mine;
                }
            }
            if (mine == 0) {
                continue;
            }
            std::uint64_t numbers = 0;
            for (std::uint32_t s = w.sent[first].seg; s <= w.sent[last].seg; ++s) {
                if (range[s].first == UINT32_MAX) {
                    continue;
                }
                const std::uint32_t lo = s == w.sent[first].seg ? first : range[s].first;
                const std::uint32_t hi = s == w.sent[last].seg ? last : range[s].second;
                numbers += w.sent[hi].seq - w.sent[lo].seq + 1;
            }
            legLostTruth[leg] = numbers - mine;
            expect(Check::LegLost, c.legLost[leg], legLostTruth[leg]);
        }
    }
    out.counts =
        format("card: packets %llu dup %llu late %llu resyncs %llu lost %llu leg lost %llu/%llu; truth: "
               "packets %llu dup %llu "
               "late %llu resyncs %llu lost %llu leg lost %s; never in the frames %llu, restart packets "
               "given up %llu",
               static_cast<unsigned long long>(c.packets), static_cast<unsigned long long>(c.duplicates),
               static_cast<unsigned long long>(c.late), static_cast<unsigned long long>(c.resyncs),
               static_cast<unsigned long long>(c.lost), static_cast<unsigned long long>(c.legLost[0]),
               static_cast<unsigned long long>(c.legLost[1]), static_cast<unsigned long long>(takenCount),
               static_cast<unsigned long long>(duplicates), static_cast<unsigned long long>(lates),
               static_cast<unsigned long long>(segmentsBrought > 0 ? segmentsBrought - 1 : 0),
               static_cast<unsigned long long>(lostTruth),
               out.legLostChecked ? format("%llu/%llu", static_cast<unsigned long long>(legLostTruth[0]),
                                           static_cast<unsigned long long>(legLostTruth[1]))
                                        .c_str()
                                  : "(not checked)",
               static_cast<unsigned long long>(out.notInFrames), static_cast<unsigned long long>(showedLost));
    return out;
}

std::string report(const Plant& p, const Outcome& o, const char* title)
{
    std::string s =
        format("%s: ", title) + describe(p) + "\n  as a row: " + asRow(p) + "\n  " + o.counts + "\n  failed:";
    for (unsigned k = 0; k < o.failed.size(); ++k) {
        if (o.failed[k] != 0) {
            s += format(" %s (%llu)", kCheckNames[k], static_cast<unsigned long long>(o.failed[k]));
        }
    }
    for (const std::string& line : o.notes) {
        s += "\n  " + line;
    }
    return s + "\n";
}

std::uint64_t knob(const char* name, std::uint64_t fallback)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    return end != nullptr && *end == '\0' ? v : fallback;
}

// Seeds 1..kPlantsPerRun in every run: a few seconds on one core.
constexpr std::uint64_t kPlantsPerRun = 3000;

TEST(St2022_7Plants, EveryPacketBroughtWithinTheBudgetReachesTheFramesOnceAndTheCountersAreTheTruth)
{
    const std::uint64_t count = knob("ZIR_MERGE_PLANTS", kPlantsPerRun);
    const std::uint64_t first = knob("ZIR_MERGE_PLANT_FIRST", 1);
    constexpr unsigned kShown = 5, kSeedsKept = 8;
    constexpr auto kChecks = static_cast<unsigned>(Check::Count);
    constexpr auto kShapes = static_cast<unsigned>(Shape::Count);
    std::array<std::vector<std::uint64_t>, kChecks> seedsByCheck;
    std::array<std::uint64_t, kChecks> plantsByCheck{};
    std::array<std::vector<std::uint64_t>, kShapes> seedsByShape;
    std::array<std::uint64_t, kShapes> plantsOfShape{}, failedOfShape{};
    std::array<std::uint64_t, static_cast<unsigned>(Unclear::Count)> redrawn{};
    std::uint64_t failed = 0, gaveUp = 0, arrivals = 0, legLostChecked = 0;
    std::vector<std::uint64_t> failedSeeds;
    std::array<std::uint64_t, kRates.size()> ofRate{};
    const auto start = std::chrono::steady_clock::now();
    World world;
    double buildSeconds = 0;
    for (std::uint64_t seed = first; seed < first + count; ++seed) {
        const auto built = std::chrono::steady_clock::now();
        Drawn d = generate(seed, world);
        buildSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - built).count();
        for (unsigned k = 0; k < redrawn.size(); ++k) {
            redrawn[k] += d.redrawn[k];
        }
        if (!d.ok) {
            ++gaveUp;
            std::printf("seed %llu: no plant with a clear truth drawn\n",
                        static_cast<unsigned long long>(seed));
            continue;
        }
        ++ofRate[d.plant.rate];
        const Outcome o = judge(world);
        arrivals += o.arrivals;
        legLostChecked += o.legLostChecked ? 1 : 0;
        const auto shapes = shapesOf(d.plant, world);
        for (unsigned k = 0; k < kShapes; ++k) {
            plantsOfShape[k] += shapes[k] ? 1 : 0;
        }
        if (o.ok()) {
            continue;
        }
        ++failed;
        failedSeeds.push_back(seed);
        for (unsigned k = 0; k < kChecks; ++k) {
            if (o.failed[k] != 0) {
                ++plantsByCheck[k];
                if (seedsByCheck[k].size() < kSeedsKept) {
                    seedsByCheck[k].push_back(seed);
                }
            }
        }
        for (unsigned k = 0; k < kShapes; ++k) {
            if (shapes[k]) {
                ++failedOfShape[k];
                if (seedsByShape[k].size() < kSeedsKept) {
                    seedsByShape[k].push_back(seed);
                }
            }
        }
        if (failed <= kShown) {
            std::printf("%s",
                        report(d.plant, o, format("seed %llu", static_cast<unsigned long long>(seed)).c_str())
                            .c_str());
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto list = [](const std::vector<std::uint64_t>& seeds) {
        std::string s;
        for (const std::uint64_t x : seeds) {
            s += format(" %llu", static_cast<unsigned long long>(x));
        }
        return s;
    };
    std::string summary = format(
        "plants %llu (seeds %llu..%llu), failed %llu, no clear plant drawn %llu; "
        "%.1f s (%.1f s drawing), %.0f plants/s, %.0f arrivals a plant; leg lost checked in %llu\n",
        static_cast<unsigned long long>(count), static_cast<unsigned long long>(first),
        static_cast<unsigned long long>(first + count - 1), static_cast<unsigned long long>(failed),
        static_cast<unsigned long long>(gaveUp), seconds, buildSeconds, static_cast<double>(count) / seconds,
        static_cast<double>(arrivals) / static_cast<double>(std::max<std::uint64_t>(1, count)),
        static_cast<unsigned long long>(legLostChecked));
    summary += "rates:";
    for (unsigned k = 0; k < kRates.size(); ++k) {
        summary += format(" %s %llu;", kRates[k].name, static_cast<unsigned long long>(ofRate[k]));
    }
    summary += "\ndrawn again (truth not clear):";
    for (unsigned k = 1; k < redrawn.size(); ++k) {
        summary += format(" %s %llu;", kUnclearNames[k], static_cast<unsigned long long>(redrawn[k]));
    }
    summary += "\nfailed by check:";
    for (unsigned k = 0; k < kChecks; ++k) {
        if (plantsByCheck[k] != 0) {
            summary +=
                format("\n  %s: %llu plants, first seeds%s", kCheckNames[k],
                       static_cast<unsigned long long>(plantsByCheck[k]), list(seedsByCheck[k]).c_str());
        }
    }
    summary += "\nfailed by shape (failed/plants):";
    for (unsigned k = 0; k < kShapes; ++k) {
        summary += format("\n  %s: %llu/%llu, first seeds%s", kShapeNames[k],
                          static_cast<unsigned long long>(failedOfShape[k]),
                          static_cast<unsigned long long>(plantsOfShape[k]), list(seedsByShape[k]).c_str());
    }
    summary += "\nfailed:" + list(failedSeeds);
    std::printf("%s\n", summary.c_str());
    EXPECT_EQ(failed, 0u) << summary;
    EXPECT_EQ(gaveUp, 0u) << summary;
}

// ----------------------------------------------------------------- rows

struct Row {
    const char* name;
    Plant plant;
};

Plant skewedStart(unsigned rate, Numbering numbering, double skew, double ms)
{
    // Both legs join mid-stream at the same moment, the leading leg's
    // first packet first; the lagging leg's first packets are older.
    return Plant{.rate = rate, .numbering = numbering, .bodyMs = ms, .lagMs = {0.0, skew}, .jitterMs = 0.02,
                 .joinMs = 300, .joinDelayMs = {0.0, 0.05}, .seed = 7};
}

Plant firstAgain(unsigned rate, double afterMs, double ms, bool oneLeg)
{
    // A test generator, or a sender restarted with fixed settings: its
    // first number and timestamp again.
    return Plant{.rate = rate,
                 .numbering = Numbering::Wide,
                 .bodyMs = ms,
                 .lagMs = {0.0, 0.0},
                 .jitterMs = 0.02,
                 .dead = {false, oneLeg},
                 .restarts = {Restart{afterMs, Numbers::First, Stamps::First}},
                 .seed = 11};
}

Plant loop(unsigned rate, double ms, unsigned times)
{
    return Plant{.rate = rate,
                 .numbering = Numbering::Wide,
                 .bodyMs = ms,
                 .loops = times,
                 .lagMs = {0.0, 0.0},
                 .jitterMs = 0.02,
                 .seed = 13};
}

Plant zeroSkewRestarts(Numbering numbering)
{
    // Legs within ±20 µs of each other; a restart to new numbers every
    // 50 ms, the timestamps going on.
    Plant p{.rate = k1080,
            .numbering = numbering,
            .bodyMs = 2060,
            .lagMs = {0.0, 0.0},
            .jitterMs = 0.02,
            .seed = 17};
    for (unsigned k = 1; k <= 40; ++k) {
        p.restarts.push_back({50.0 * k, Numbers::Random, Stamps::GoOn});
    }
    return p;
}

Plant restartInOutage(double afterMs, Stamps stamps, Numbering numbering)
{
    // Skew 50 ms, leg 0 leading; it loses from 1 ms before the restart to
    // afterMs after it. The restart is at the frame from 700 ms on.
    return Plant{.rate = k1080,
                 .numbering = numbering,
                 .bodyMs = 1500,
                 .lagMs = {0.0, 50.0},
                 .jitterMs = 0.02,
                 .restarts = {Restart{700, Numbers::Random, stamps}},
                 .outages = {Outage{0, 700.699, 701.7 + afterMs}},
                 .seed = 19};
}

Plant repeatedIdentity(unsigned rate, Numbering numbering, Hostile hostile)
{
    return Plant{.rate = rate, .numbering = numbering, .bodyMs = 1000, .lagMs = {0.0, 2.0}, .jitterMs = 0.02,
                 .lossPercent = {1.0, 0.0}, .hostile = hostile, .hostileLeg = 1, .seed = 23};
}

Plant highHalfZero(Plant p)
{
    p.highHalf = 0;
    return p;
}

Plant fromTheStart(Numbering numbering, double skew)
{
    // Listening before the sender starts, one leg `skew` behind the other.
    return Plant{.rate = k2160, .numbering = numbering, .bodyMs = 400, .lagMs = {0.0, skew}, .jitterMs = 0.02,
                 .seed = 29, .highHalf = 0};
}

Plant eitherSideOfAWrap(Numbering numbering)
{
    // Both legs join at 300 ms, 7.3 ms apart, inside one frame: the low half
    // wraps between the lagging leg's first packet and the leading leg's.
    Plant p = skewedStart(k2160, numbering, 7.3, 400);
    p.jitterMs = 0;
    p.joinDelayMs = {0, 0};
    p.firstSeq = 5 * 65536 - 307'000;  // the wrap: sent at 296.4 ms
    p.highHalf = 0;
    return p;
}

Plant backFromAnOutage(Numbering numbering)
{
    // The lagging leg 50 ms behind is out for 300 ms; as it comes back, the
    // leading leg loses nine packets.
    return Plant{.rate = k2160, .numbering = numbering, .bodyMs = 500, .lagMs = {0.0, 50.0}, .jitterMs = 0.02,
                 .outages = {Outage{1, 100, 400}, Outage{0, 450.0, 450.0087}}, .seed = 31, .highHalf = 0};
}

Plant behindFromTheStart(unsigned rate, Numbering numbering)
{
    // A leg 250 ms behind from its first packet, past what the table holds.
    return Plant{.rate = rate, .numbering = numbering, .bodyMs = rate == kAudio ? 2000.0 : 1200.0,
                 .lagMs = {0.0, 250.0}, .jitterMs = 0.02, .seed = 37};
}

Plant hostileFromTheStart(unsigned rate, Hostile hostile)
{
    return Plant{.rate = rate, .numbering = rate == kAudio ? Numbering::Narrow : Numbering::Wide, .bodyMs = 1000,
                 .lagMs = {0.0, 2.0}, .jitterMs = 0.02, .hostile = hostile, .hostileLeg = 1, .seed = 41,
                 .hostileFromStart = true};
}

Plant stepInTheLeadingLegsOutage(unsigned rate, Numbering numbering, double outageMs)
{
    // The timestamps step while the numbers go on, the leading leg out across
    // it for `outageMs`; the lagging leg, 40 ms behind, goes on through it.
    return Plant{.rate = rate, .numbering = numbering, .bodyMs = 600, .lagMs = {0.0, 40.0}, .jitterMs = 0.02,
                 .restarts = {Restart{300, Numbers::Continue, Stamps::Stepped, 20, -3'000'000}},
                 .outages = {Outage{0, 290, 290 + outageMs}}, .seed = 47};
}
Plant startedByTheLaggingLeg()
{
    // The lagging leg (70 ms behind) brings the pipe's first packet; 25 ms
    // later the leading leg loses 32 ms across a step of the timestamps.
    return Plant{.rate = kSD, .numbering = Numbering::Wide, .bodyMs = 600, .lagMs = {0.26, 70.57},
                 .jitterMs = 0.26, .joinMs = 205.81, .joinDelayMs = {0.31, 0.11}, .lossPercent = {0, 1.27},
                 .restarts = {Restart{233.566666, Numbers::Continue, Stamps::Stepped, 36, 413038084}},
                 .outages = {Outage{0, 231.17, 262.94}}, .seed = 53};
}
Plant joinsAfterARestart(unsigned rate, Numbering numbering)
{
    // The sender restarts at 200 ms with new numbers, its timestamps going
    // on; the second leg lags 60 ms. The card starts listening at 230 ms,
    // after the restart on the first leg, before it on the second.
    return Plant{.rate = rate, .numbering = numbering, .bodyMs = 500, .lagMs = {0.0, 60.0}, .jitterMs = 0.02,
                 .joinMs = 230, .joinDelayMs = {0.0, 0.3},
                 .restarts = {Restart{200, Numbers::Random, Stamps::GoOn}}, .seed = 61};
}
Plant steppedClock(unsigned rate, Numbering numbering)
{
    // A grandmaster change: the timestamps step by a second while the
    // numbers go on, the legs 30 ms apart.
    return Plant{.rate = rate, .numbering = numbering, .bodyMs = 400, .lagMs = {0.0, 30.0}, .jitterMs = 0.02,
                 .restarts = {Restart{200, Numbers::Continue, Stamps::Stepped, 1, 90000}}, .seed = 43};
}

const std::vector<Row>& rows()
{
    static const std::vector<Row> table{
        {"HD_SkewAtStart20ms", skewedStart(k1080, Numbering::Wide, 20, 1000)},
        {"HD_SkewAtStart50ms", skewedStart(k1080, Numbering::Wide, 50, 1000)},
        {"HD_SkewAtStart90ms", skewedStart(k1080, Numbering::Wide, 90, 1000)},
        {"HD_SkewAtStart20ms16Bit", skewedStart(k1080, Numbering::Narrow, 20, 1000)},
        {"HD_SkewAtStart50ms16Bit", skewedStart(k1080, Numbering::Narrow, 50, 1000)},
        {"HD_SkewAtStart90ms16Bit", skewedStart(k1080, Numbering::Narrow, 90, 1000)},
        {"UHD_SkewAtStart20ms", skewedStart(k2160, Numbering::Wide, 20, 500)},
        {"UHD_SkewAtStart50ms", skewedStart(k2160, Numbering::Wide, 50, 500)},
        {"UHD_SkewAtStart90ms", skewedStart(k2160, Numbering::Wide, 90, 500)},
        {"UHD_SkewAtStart50ms16Bit", skewedStart(k2160, Numbering::Narrow, 50, 500)},
        {"Audio_SkewAtStart20ms", skewedStart(kAudio, Numbering::Narrow, 20, 1000)},
        {"HD_FirstAgainAfter250msTwoLegs", firstAgain(k1080, 250, 500, false)},
        {"HD_FirstAgainAfter250msOneLeg", firstAgain(k1080, 250, 500, true)},
        {"HD_FirstAgainAfter500msTwoLegs", firstAgain(k1080, 500, 1000, false)},
        {"HD_FirstAgainAfter500msOneLeg", firstAgain(k1080, 500, 1000, true)},
        {"Audio_FirstAgainAfter500ms", firstAgain(kAudio, 500, 800, false)},
        {"Audio_FirstAgainAfter3s", firstAgain(kAudio, 3000, 4000, false)},
        {"Audio_FirstAgainAfter8s", firstAgain(kAudio, 8000, 9000, false)},
        {"HD_Loop300msFourTimes", loop(k1080, 300, 4)},
        {"Audio_Loop2sFourTimes", loop(kAudio, 2000, 4)},
        {"HD_40RestartsAtZeroSkew", zeroSkewRestarts(Numbering::Wide)},
        {"HD_40RestartsAtZeroSkew16Bit", zeroSkewRestarts(Numbering::Narrow)},
        {"HD_RestartInsideTheLeadingLegsOutage20ms", restartInOutage(20, Stamps::GoOn, Numbering::Wide)},
        {"HD_RestartInsideTheLeadingLegsOutage40ms", restartInOutage(40, Stamps::GoOn, Numbering::Wide)},
        {"HD_RestartAnewInsideTheLeadingLegsOutage20ms", restartInOutage(20, Stamps::Anew, Numbering::Wide)},
        {"HD_RestartInsideTheLeadingLegsOutage40ms16Bit",
         restartInOutage(40, Stamps::GoOn, Numbering::Narrow)},
        {"HD_StreamPacketRepeatedBesideAGoodLeg", repeatedIdentity(k1080, Numbering::Wide, Hostile::Stuck)},
        {"HD_StreamPacketRepeatedBesideAGoodLeg16Bit",
         repeatedIdentity(k1080, Numbering::Narrow, Hostile::Stuck)},
        {"HD_ForeignIdentityRepeatedBesideAGoodLeg",
         repeatedIdentity(k1080, Numbering::Wide, Hostile::Repeated)},
        {"Audio_ForeignIdentityRepeatedBesideAGoodLeg",
         repeatedIdentity(kAudio, Numbering::Narrow, Hostile::Repeated)},
        {"UHD_HighHalfZeroSkew50msFromTheSendersStart", fromTheStart(Numbering::HighConstant, 50)},
        {"UHD_SixteenBitSkew50msFromTheSendersStart", fromTheStart(Numbering::Narrow, 50)},
        {"UHD_HighHalfZeroSkew90msFromTheSendersStart", fromTheStart(Numbering::HighConstant, 90)},
        {"UHD_SixteenBitSkew90msFromTheSendersStart", fromTheStart(Numbering::Narrow, 90)},
        {"UHD_HighHalfZeroSkewAtStart50ms", highHalfZero(skewedStart(k2160, Numbering::HighConstant, 50, 500))},
        {"UHD_HighHalfZeroSkewAtStart90ms", highHalfZero(skewedStart(k2160, Numbering::HighConstant, 90, 500))},
        {"UHD_SkewAtStart90ms16Bit", skewedStart(k2160, Numbering::Narrow, 90, 500)},
        {"UHD_LegsFirstEitherSideOfAWrap16Bit", eitherSideOfAWrap(Numbering::Narrow)},
        {"UHD_LegsFirstEitherSideOfAWrapHighHalfZero", eitherSideOfAWrap(Numbering::HighConstant)},
        {"UHD_LaggingLegBackFromAnOutageWhileTheLeadingLoses16Bit", backFromAnOutage(Numbering::Narrow)},
        {"UHD_LaggingLegBackFromAnOutageWhileTheLeadingLosesHighHalfZero",
         backFromAnOutage(Numbering::HighConstant)},
        {"HD_ALeg250msBehindFromItsFirstPacket", behindFromTheStart(k1080, Numbering::Wide)},
        {"UHD_ALeg250msBehindFromItsFirstPacket16Bit", behindFromTheStart(k2160, Numbering::Narrow)},
        {"Audio_ALeg250msBehindFromItsFirstPacket", behindFromTheStart(kAudio, Numbering::Narrow)},
        {"HD_RandomIdentitiesBesideAGoodLegFromTheStart", hostileFromTheStart(k1080, Hostile::Random)},
        {"HD_RepeatedIdentityBesideAGoodLegFromTheStart", hostileFromTheStart(k1080, Hostile::Repeated)},
        {"Audio_RandomIdentitiesBesideAGoodLegFromTheStart", hostileFromTheStart(kAudio, Hostile::Random)},
        {"HD_TimestampsStepWhileTheNumbersGoOnSkewed", steppedClock(k1080, Numbering::Wide)},
        {"UHD_TimestampsStepWhileTheNumbersGoOnSkewed", steppedClock(k2160, Numbering::Wide)},
        {"HD_PipeJoinsAfterARestartTheLaggingLegBeforeIt", joinsAfterARestart(k1080, Numbering::Wide)},
        {"Audio_PipeJoinsAfterARestartTheLaggingLegBeforeIt", joinsAfterARestart(kAudio, Numbering::Narrow)},
        {"Audio_TimestampsStepInTheLeadingLegsOutage16Bit", stepInTheLeadingLegsOutage(kAudio, Numbering::Narrow, 30)},
        {"Audio_TimestampsStepInTheLeadingLegsOutageAsLongAsTheTable", stepInTheLeadingLegsOutage(kAudio, Numbering::Narrow, 200)},
        {"SD_TimestampsStepInTheLeadingLegsOutage16Bit", stepInTheLeadingLegsOutage(kSD, Numbering::Narrow, 20)},
        {"SD_TimestampsStepInTheLeadingLegsOutageAfterTheLaggingLegBeganThePipe", startedByTheLaggingLeg()},
        {"UHD_BothLegsLoseOverHalfAWrapOf16BitNumbers",
         Plant{.rate = k2160, .numbering = Numbering::Narrow, .bodyMs = 300, .lagMs = {25.0, 0.0}, .jitterMs = 0.01,
               .outages = {Outage{1, 188, 242}, Outage{0, 179, 290}}, .seed = 59}},
    };
    return table;
}

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class Plants : public ::testing::TestWithParam<Row> {};

TEST_P(Plants, EveryPacketBroughtWithinTheBudgetReachesTheFramesOnce)
{
    const Row& row = GetParam();
    World w;
    const Unclear u = build(row.plant, w);
    ASSERT_EQ(u, Unclear::None) << "the row's truth is not clear: "
                                << kUnclearNames[static_cast<unsigned>(u)];
    const Outcome o = judge(w);
    EXPECT_TRUE(o.ok()) << report(row.plant, o, row.name);
    EXPECT_EQ(o.notInFrames, 0u) << o.counts;
}

INSTANTIATE_TEST_SUITE_P(Reported, Plants, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
