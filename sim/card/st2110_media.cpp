#include "sim/card/st2110_media.h"

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "sim/card/iommu.h"
#include "sim/card/ptp_clock.h"

namespace sim {

namespace {

constexpr std::uint64_t kNsPerSecond = 1000000000ULL;
// How much sooner than its next group an engine first wakes from sleep
// (then by what it measures of its own wake-ups, within the bounds): about
// what a sleeping thread oversleeps on a busy machine. The rest it waits on
// the clock.
constexpr std::chrono::nanoseconds kWakeMargin = std::chrono::microseconds(60);
constexpr std::chrono::nanoseconds kMinWakeMargin = std::chrono::microseconds(10);
constexpr std::chrono::nanoseconds kMaxWakeMargin = std::chrono::microseconds(200);
// Batches the engine sends before it reads the clock again.
constexpr std::size_t kEngineBatches = 8;
// A stream whose first descriptor leaves later than this after its time is
// shown to the host as started late (status bit 3).
constexpr std::uint64_t kLateStartNs = 500'000'000;
using u128 = unsigned __int128;

// Tells the core this thread waits in a loop.
inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Units (frames or fields) per second of the integer rate the send control
// words carry.
void rateOf(unsigned rate, std::uint64_t& num, std::uint64_t& den)
{
    switch (rate) {
    case 23: num = 24000; den = 1001; return;
    case 29: num = 30000; den = 1001; return;
    case 59: num = 60000; den = 1001; return;
    case 119: num = 120000; den = 1001; return;
    default:
        if (rate >= 1 && rate <= 240) {
            num = rate;
            den = 1;
            return;
        }
        num = 60000;
        den = 1001;
    }
}

// Unit n of a rate begins at ceil(n * den / num) seconds, in ns.
std::uint64_t unitStart(std::uint64_t n, std::uint64_t num, std::uint64_t den)
{
    return static_cast<std::uint64_t>((static_cast<u128>(n) * den * kNsPerSecond + num - 1) / num);
}

// The first unit that begins at or after `ns`.
std::uint64_t unitAtOrAfter(std::uint64_t ns, std::uint64_t num, std::uint64_t den)
{
    std::uint64_t n = static_cast<std::uint64_t>(static_cast<u128>(ns) * num / (static_cast<u128>(den) * kNsPerSecond));
    while (unitStart(n, num, den) < ns) {
        ++n;
    }
    return n;
}

std::uint32_t ticks(std::uint64_t ns, std::uint64_t rate)
{
    return static_cast<std::uint32_t>(static_cast<u128>(ns) * rate / kNsPerSecond);
}

void put16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

void rtpHeader(std::uint8_t* p, bool marker, std::uint8_t pt, std::uint16_t seq, std::uint32_t ts,
               std::uint32_t ssrc)
{
    p[0] = 0x80;
    p[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | (pt & 0x7F));
    put16(p + 2, seq);
    put32(p + 4, ts);
    put32(p + 8, ssrc);
}

// Steady time for the receive merge's skew window.
std::uint64_t steadyNs()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

const char* essenceName(Essence e)
{
    return e == Essence::Video ? "video" : e == Essence::Audio ? "audio" : "anc";
}

}  // namespace

St2110Media::St2110Media(Iommu& iommu, PtpClock& clock, std::string name)
    : iommu_(iommu), clock_(clock), name_(std::move(name))
{
    for (unsigned r = 0; r < 2; ++r) {
        for (unsigned a = 0; a < 2; ++a) {
            for (unsigned n = 0; n < kPipes; ++n) {
                channels_[(r * 2 + a) * kPipes + n] = std::make_unique<DmaChannel>(r == 1, a == 1, n);
            }
        }
    }
}

St2110Media::~St2110Media()
{
    stopEngine();
    // The ports go first: no delivery reaches a media side being destroyed.
    std::array<std::shared_ptr<MediaPort>, 2> ports;
    {
        std::lock_guard lock(portsMutex_);
        ports.swap(ports_);
    }
    ports = {};
}

bool St2110Media::owns(std::uint64_t barOffset)
{
    return DmaChannel::locate(barOffset).has_value() || PipeRegisters::locate(barOffset).has_value();
}

std::uint32_t St2110Media::read32(std::uint64_t offset)
{
    std::lock_guard lock(mutex_);
    if (auto at = DmaChannel::locate(offset)) {
        return channels_[((at->receive ? 2 : 0) + (at->audio ? 1 : 0)) * kPipes + at->number]->read32(at->offset);
    }
    if (auto at = PipeRegisters::locate(offset)) {
        return regs_.read(*at);
    }
    return 0;
}

std::uint64_t St2110Media::read64(std::uint64_t offset)
{
    return read32(offset) | static_cast<std::uint64_t>(read32(offset + 4)) << 32;
}

void St2110Media::write32(std::uint64_t offset, std::uint32_t value)
{
    std::lock_guard lock(mutex_);
    if (auto at = DmaChannel::locate(offset)) {
        channels_[((at->receive ? 2 : 0) + (at->audio ? 1 : 0)) * kPipes + at->number]->write32(at->offset, value);
        if (at->receive) {
            drainHeldLocked(at->audio, at->number);
        }
        return;
    }
    if (auto at = PipeRegisters::locate(offset)) {
        const std::uint32_t before = regs_.read(*at);
        regs_.write(*at, value);
        noteProgrammedLocked(*at, before);
        dirty_ = true;
        noteSendProgrammingLocked(*at, value);
    }
}

void St2110Media::noteSendProgrammingLocked(const PipeRegisters::Location& at, std::uint32_t value)
{
    // A send pipe's control written with the pipe off is the pipe being
    // programmed: what it sends next is a new stream.
    using Block = PipeRegisters::Block;
    if (at.receive || at.legEnable || at.offset != 0x40 || (value & 1) != 0
        || (at.block != Block::Video && at.block != Block::Audio)) {
        return;
    }
    const unsigned pipe = regs_.read(PipeRegisters::Location{false, at.block, 0x08, false});
    if (pipe < kPipes) {
        send_[key(false, at.block == Block::Video ? Essence::Video : Essence::Audio, pipe)].newStream = true;
    }
}

void St2110Media::write64(std::uint64_t offset, std::uint64_t value)
{
    std::lock_guard lock(mutex_);
    if (auto at = DmaChannel::locate(offset)) {
        channels_[((at->receive ? 2 : 0) + (at->audio ? 1 : 0)) * kPipes + at->number]->write64(at->offset, value);
        if (at->receive) {
            drainHeldLocked(at->audio, at->number);
        }
        return;
    }
    if (auto at = PipeRegisters::locate(offset)) {
        const std::uint32_t before = regs_.read(*at);
        regs_.write(*at, static_cast<std::uint32_t>(value));
        noteProgrammedLocked(*at, before);
        noteSendProgrammingLocked(*at, static_cast<std::uint32_t>(value));
        if (auto high = PipeRegisters::locate(offset + 4)) {
            const std::uint32_t highBefore = regs_.read(*high);
            regs_.write(*high, static_cast<std::uint32_t>(value >> 32));
            noteProgrammedLocked(*high, highBefore);
            noteSendProgrammingLocked(*high, static_cast<std::uint32_t>(value >> 32));
        }
        dirty_ = true;
    }
}

void St2110Media::noteProgrammedLocked(const PipeRegisters::Location& at, std::uint32_t before)
{
    using Block = PipeRegisters::Block;
    if (!at.receive || at.legEnable || at.offset != 0x40
        || (at.block != Block::Video && at.block != Block::Audio && at.block != Block::Anc)) {
        return;
    }
    // A pipe that starts (again, as the library's restart does by clearing
    // and setting the bit between two looks of the engine) begins a new
    // stream: nothing of the one before may pass for a duplicate.
    const std::uint32_t after = regs_.read(at);
    if ((before & 1) == 0 && (after & 1) != 0) {
        const std::uint32_t pipe = regs_.read(PipeRegisters::Location{true, at.block, 0x08, false});
        if (pipe < kPipes) {
            const Essence e = at.block == Block::Video ? Essence::Video
                              : at.block == Block::Audio ? Essence::Audio
                                                         : Essence::Anc;
            clearReceiveLocked(key(true, e, pipe));
        }
    }
}

void St2110Media::clearReceiveLocked(Key k)
{
    ReceiveState& st = receive_[k % (3 * kPipes)];
    std::vector<std::vector<std::uint8_t>> spare = std::move(st.spare);
    st = ReceiveState{};
    st.spare = std::move(spare);
}

void St2110Media::reset()
{
    std::lock_guard lock(mutex_);
    regs_.reset();
    for (auto& ch : channels_) {
        ch->reset();
    }
    send_ = {};
    receive_ = {};
    delayed_.clear();
    dirty_ = true;
}

void St2110Media::setHooks(Hooks hooks)
{
    std::lock_guard lock(mutex_);
    hooks_ = std::move(hooks);
}

void St2110Media::attach(MediaSwitch& network)
{
    std::array<std::shared_ptr<MediaPort>, 2> ports;
    for (unsigned leg = 0; leg < 2; ++leg) {
        ports[leg] = network.attach([this, leg](const Datagram& d) { deliver(leg, d); });
    }
    {
        std::lock_guard lock(portsMutex_);
        ports_ = ports;
    }
    refreshMembership();
}

bool St2110Media::attachNamespace(const std::string& netns, std::string* error)
{
    std::array<std::shared_ptr<MediaPort>, 2> ports;
    for (unsigned leg = 0; leg < 2; ++leg) {
        ports[leg] = openNamespacePort(netns, [this, leg](const Datagram& d) { deliver(leg, d); }, error);
        if (!ports[leg]) {
            return false;
        }
    }
    {
        std::lock_guard lock(portsMutex_);
        ports_ = ports;
    }
    refreshMembership();
    return true;
}

DmaChannel& St2110Media::channelFor(bool receive, Essence e, unsigned pipe)
{
    return *channels_[((receive ? 2 : 0) + (e == Essence::Audio ? 1 : 0)) * kPipes + pipe];
}

const DmaChannel& St2110Media::channel(bool receive, bool audio, unsigned number) const
{
    return *channels_[((receive ? 2 : 0) + (audio ? 1 : 0)) * kPipes + (number % kPipes)];
}

St2110Media::PipeConfig St2110Media::decode(bool receive, Essence e, unsigned pipe) const
{
    using Block = PipeRegisters::Block;
    PipeConfig c;
    c.essence = e;
    c.pipe = pipe;
    const Block block = PipeRegisters::essenceBlock(e);
    const std::uint32_t control = regs_.get(receive, block, pipe, 0x40);
    c.enabled = (control & 1) != 0;
    if (!receive) {
        c.payloadType = static_cast<std::uint8_t>((regs_.get(false, block, pipe, 0x54) >> 16) & 0x7F);
        c.ssrc = regs_.get(false, block, pipe, 0x58);
    }
    if (e == Essence::Video) {
        const std::uint32_t geometry = regs_.get(receive, block, pipe, 0x80);
        c.width = geometry >> 16;
        c.height = geometry & 0xFFFF;
        if (receive) {
            c.receiveRate = (control >> 16) & 0xFF;
            c.interlaced = (control & (1u << 8)) != 0;
            c.jpegxs = (control & (1u << 12)) != 0;
            c.prores = (control & (1u << 13)) != 0;
        } else {
            c.prores = (control & (1u << 21)) != 0;
            c.jpegxs = (control & (1u << 20)) != 0;
            const unsigned field = (control >> 8) & 0x7FF;
            c.payload = c.prores || c.jpegxs ? field : field * 5;
            c.lineAligned = (control & 0x80) == 0;
            const std::uint32_t rate = regs_.get(false, block, pipe, 0x90);
            c.interlaced = (rate & (1u << 15)) != 0;
            rateOf(rate & 0xFFF, c.rateNum, c.rateDen);
            c.trOffsetTicks = regs_.get(false, block, pipe, 0x84) & 0xFFFFF;
            const std::uint32_t interval = regs_.get(false, block, pipe, 0x88);
            c.packetIntervalTicks = (interval & 0x80000000u) != 0 ? interval & 0xFFFF : 0;
        }
    } else if (e == Essence::Audio) {
        c.channels = (control >> 8) & 0x7F;
        c.shortPackets = ((control >> 17) & 3) == 3;
        c.bytesPerSample = (control & 0x8000) != 0 ? 2 : 3;
    }
    const std::uint32_t legEnable = regs_.legEnable(receive);
    for (unsigned leg = 0; leg < 2; ++leg) {
        const std::uint32_t sel = PipeRegisters::ipSelect(e, pipe, leg);
        LegConfig& l = c.legs[leg];
        const bool inUse = (legEnable & (leg == 0 ? 1u : 0x10000u)) != 0;
        if (receive) {
            const std::uint32_t ctl = regs_.get(true, Block::Ip, sel, 0x40);
            l.enabled = inUse && (ctl & 1) != 0;
            l.match = ctl & 0x7E;
            l.srcIp = regs_.get(true, Block::Ip, sel, 0x80);
            l.dstIp = regs_.get(true, Block::Ip, sel, 0x90);
            const std::uint32_t ports = regs_.get(true, Block::Ip, sel, 0xA0);
            l.srcPort = static_cast<std::uint16_t>(ports >> 16);
            l.dstPort = static_cast<std::uint16_t>(ports);
            l.payloadType = static_cast<std::uint8_t>(regs_.get(true, Block::Ip, sel, 0xA4) & 0x7F);
            l.vlan = static_cast<std::uint16_t>(regs_.get(true, Block::Ip, sel, 0xA8) & 0xFFF);
        } else {
            const std::uint32_t ctl = regs_.get(false, Block::Ip, sel, 0x80);
            l.enabled = inUse && (ctl & 1) != 0;
            l.srcIp = regs_.get(false, Block::Ip, sel, 0x5C);
            l.dstIp = regs_.get(false, Block::Ip, sel, 0x60);
            const std::uint32_t ports = regs_.get(false, Block::Ip, sel, 0x78);
            l.srcPort = static_cast<std::uint16_t>(ports >> 16);
            l.dstPort = static_cast<std::uint16_t>(ports);
            l.vlan = (ctl & 2) != 0 ? static_cast<std::uint16_t>(regs_.get(false, Block::Ip, sel, 0x84) & 0xFFF)
                                    : 0xFFFF;
            const std::uint32_t ttl = regs_.get(false, Block::Ip, sel, 0x58) >> 24;
            l.ttl = static_cast<std::uint8_t>(ttl == 0 ? 64 : ttl);
        }
    }
    return c;
}

void St2110Media::rebuildLocked()
{
    if (!dirty_) {
        return;
    }
    dirty_ = false;
    for (unsigned r = 0; r < 2; ++r) {
        for (unsigned e = 0; e < 3; ++e) {
            for (unsigned p = 0; p < kPipes; ++p) {
                const Key k = key(r == 1, static_cast<Essence>(e), p);
                PipeConfig next = decode(r == 1, static_cast<Essence>(e), p);
                // A receive pipe programmed anew takes a new stream.
                if (r == 1 && !(next == configs_[k])) {
                    clearReceiveLocked(k);
                }
                configs_[k] = std::move(next);
            }
        }
    }
}

// ------------------------------------------------------------------ send

std::uint64_t St2110Media::advance(std::uint64_t now, std::size_t maxBatches)
{
    return advanceEngine(now, maxBatches, 0, 1);
}

unsigned St2110Media::engineOf(Key sendKey, unsigned engines)
{
    // A pipe number's video and audio pipes go to engines half the set
    // apart, so a card's first streams of each kind do not share a thread.
    const unsigned pipe = static_cast<unsigned>(sendKey % kPipes);
    const bool audio = sendKey >= kPipes;
    return (pipe + (audio ? engines / 2 : 0)) % engines;
}

std::uint64_t St2110Media::advanceEngine(std::uint64_t now, std::size_t maxBatches, unsigned engine,
                                         unsigned engines)
{
    // Packets leave in batches, so that a late call (a whole frame due at
    // once) neither holds the lock for long nor piles up memory. The batch
    // keeps its packet buffers from call to call.
    thread_local OutBatch out;
    bool first = true;
    for (;;) {
        out.clear();
        std::uint64_t next = kNothingDue;
        {
            std::lock_guard lock(mutex_);
            rebuildLocked();
            if (first && engine == 0) {
                // Frames and audio packets that wait for a leg that never
                // came, once the skew window is over, also when nothing
                // more arrives.
                const std::uint64_t steady = steadyNs();
                for (unsigned p = 0; p < kPipes; ++p) {
                    const Key k = key(true, Essence::Video, p);
                    if (!receive_[k % (3 * kPipes)].units.empty()) {
                        closeUnitsLocked(configs_[k], receive_[k % (3 * kPipes)], steady);
                    }
                    const Key a = key(true, Essence::Audio, p);
                    if (!receive_[a % (3 * kPipes)].pending.empty()) {
                        releaseAudioLocked(configs_[a], receive_[a % (3 * kPipes)], steady);
                    }
                }
            }
            // Video pipes, then audio pipes (keys 0 .. 2 * kPipes - 1), in
            // turns.
            first = false;
            unsigned& turn = sendTurn_[engine];
            for (unsigned i = 0; i < 2 * kPipes; ++i) {
                const unsigned k = (turn + i) % (2 * kPipes);
                if (engineOf(k, engines) != engine) {
                    continue;
                }
                advanceSendLocked(configs_[k], now, out, next);
                if (out.size() >= kBatch) {
                    turn = (k + 1) % (2 * kPipes);
                    break;
                }
            }
            if (engine == 0) {
                while (!delayed_.empty() && delayed_.front().due <= now && out.size() < kBatch) {
                    out.push(std::move(delayed_.front()));
                    delayed_.pop_front();
                }
                if (!delayed_.empty()) {
                    next = std::min(next, delayed_.front().due);
                }
            }
        }
        if (out.empty()) {
            return next;
        }
        sendAll(out);
        if (--maxBatches == 0) {
            return now;
        }
    }
}

std::uint64_t St2110Media::packetDue(const PipeConfig& cfg, const SendState& st, const DmaChannel& ch,
                                     std::uint32_t packet) const
{
    if (cfg.essence == Essence::Audio) {
        return st.unitStartNs + static_cast<std::uint64_t>(packet) * (cfg.shortPackets ? 125000 : 1000000);
    }
    const std::uint64_t period = unitStart(st.field + 1, cfg.rateNum, cfg.rateDen) - st.unitStartNs;
    const std::uint64_t tro = std::min<std::uint64_t>(
        static_cast<std::uint64_t>(cfg.trOffsetTicks) * kNsPerSecond / kPipeClockHz, period / 2);
    const std::uint64_t total = std::max<std::uint64_t>(st.packets, 1) * ch.frameDivisor();
    const std::uint64_t index = st.firstPacket + packet;
    if (cfg.packetIntervalTicks != 0) {
        // The programmed spacing (ns scaled by the pipe clock, kept exact
        // over the frame), after the TR offset as far as the frame's
        // packets still end within the frame.
        const u128 spanTicks = static_cast<u128>(cfg.packetIntervalTicks) * total;
        const u128 periodTicks = static_cast<u128>(period) * kPipeClockHz / kNsPerSecond;
        if (spanTicks <= periodTicks) {
            const std::uint64_t span = static_cast<std::uint64_t>(spanTicks * kNsPerSecond / kPipeClockHz);
            const std::uint64_t offset = std::min(tro, period - span);
            return st.unitStartNs + offset
                   + static_cast<std::uint64_t>(static_cast<u128>(cfg.packetIntervalTicks) * index * kNsPerSecond
                                                / kPipeClockHz);
        }
        return st.unitStartNs + period * index / total;
    }
    return st.unitStartNs + tro + (period - tro) * index / total;
}

void St2110Media::advanceSendLocked(PipeConfig& cfg, std::uint64_t now, OutBatch& out, std::uint64_t& next)
{
    DmaChannel& ch = channelFor(false, cfg.essence, cfg.pipe);
    SendState& st = send_[key(false, cfg.essence, cfg.pipe)];
    if (ch.takeStartRequest()) {
        const bool video = cfg.essence == Essence::Video;
        const std::uint64_t rate = video ? 90000 : 48000;
        const auto diff = static_cast<std::int32_t>(ch.startTime() - ticks(now, rate));
        if (diff < 0) {
            ch.setOldTimestamp(true);
        }
        // The engine starts on the boundary of the tick the start time
        // names; `now` moved on by whole ticks would land up to a tick
        // late, past a frame boundary that the start time sits just
        // before. A start time already gone by still names the first
        // descriptor's unit: it goes out late under its own timestamp, never
        // under that of a later unit whose buffer the host may not have
        // queued at all.
        const u128 tick = static_cast<u128>(now) * rate / kNsPerSecond;
        const u128 named = diff < 0 && tick < static_cast<u128>(-static_cast<std::int64_t>(diff))
                               ? 0
                               : static_cast<u128>(static_cast<std::int64_t>(tick) + diff);
        const std::uint64_t at = static_cast<std::uint64_t>((named * kNsPerSecond + rate - 1) / rate);
        st.started = true;
        st.firstSent = false;
        st.current.reset();
        st.unitIndex = 0;
        // A new stream starts at a random sequence number (RFC 3550), the
        // extended one of RFC 4175 alike. The host reprograms the pipe also
        // when it restarts a channel that ran dry, so the new start keeps a
        // receiver's reorder window away from where the last stream stood:
        // a receiver then sees a restart, never a run of old packets.
        if (st.newStream) {
            const auto offset =
                kWindow + static_cast<std::uint32_t>(sequenceRandom_() % (0x10000u - 2 * kWindow));
            st.seq = (static_cast<std::uint32_t>(sequenceRandom_()) & 0xFFFF0000u) | ((st.seq + offset) & 0xFFFFu);
            st.newStream = false;
        }
        if (video) {
            st.field = unitAtOrAfter(at, cfg.rateNum, cfg.rateDen);
            st.nextDue = unitStart(st.field, cfg.rateNum, cfg.rateDen);
            st.field -= 1;  // the first descriptor moves it on
        } else {
            const std::uint64_t pt = cfg.shortPackets ? 125000 : 1000000;
            st.nextDue = (at + pt - 1) / pt * pt;
        }
    }
    if (!ch.running()) {
        st.started = false;
        st.current.reset();
        return;
    }
    if (!st.started || ch.stalled()) {
        return;
    }
    for (;;) {
        if (!st.current) {
            if (now < st.nextDue) {
                next = std::min(next, st.nextDue);
                return;
            }
            if (ch.queued() == 0) {
                ch.underrun(iommu_);
                st.started = false;
                return;
            }
            if (!takeDescriptorLocked(cfg, st, ch)) {
                continue;
            }
        }
        while (st.packet < st.packets) {
            if (out.size() >= kBatch) {
                return;  // the caller sends these and comes back
            }
            // A video packet leaves with its group, at the group's first
            // packet's time.
            const std::uint32_t lead =
                cfg.essence == Essence::Video ? st.packet - st.packet % kSendGroup : st.packet;
            const std::uint64_t due = packetDue(cfg, st, ch, lead);
            if (due > now) {
                next = std::min(next, due);
                return;
            }
            if (st.packet == 0) {
                if (now - due > st.descriptorNs) {
                    // The descriptor should have been all sent by now: the
                    // card fell behind. It still goes out (the host's
                    // buffer is what it is), but not silently.
                    ++counters_[key(false, cfg.essence, cfg.pipe)].late;
                }
                if (!st.firstSent && now - due > kLateStartNs) {
                    // The stream began far behind its time: the host is
                    // told as of a start time already gone by, and answers
                    // by starting it again in time. A card held up less
                    // than that catches up by itself; a restart would lose
                    // more frames than the delay.
                    ch.setOldTimestamp(true);
                }
                st.firstSent = true;
            }
            if (cfg.essence == Essence::Audio) {
                emitAudioPacketLocked(cfg, st, due, out);
            } else if (!emitVideoPacketLocked(cfg, st, due, out)) {
                // The buffer went away while it was being sent: the FPGA
                // aborts the descriptor where it stands.
                ch.writeRecord(iommu_, DmaChannel::kWbEnd | DmaChannel::kWbAbort, 0, 0, true);
                ++st.unitIndex;
                st.current.reset();
                break;
            }
            ++st.packet;
        }
        if (st.current) {
            finishDescriptorLocked(cfg, st, ch);
        }
    }
}

bool St2110Media::takeDescriptorLocked(PipeConfig& cfg, SendState& st, DmaChannel& ch)
{
    std::optional<DmaChannel::Descriptor> d = ch.take();
    if (!d) {
        return false;
    }
    const unsigned k = ch.frameDivisor();
    std::size_t size = ch.transferSize();
    if (cfg.essence == Essence::Video && cfg.prores) {
        size = d->bytes[0] + (ch.proresMode() >= 2 ? d->bytes[1] : 0);
    }
    st.data.resize(size);
    st.dataAddress = d->address[0];
    st.dataRead = 0;
    bool ok = true;
    if (cfg.essence == Essence::Video && cfg.prores && ch.proresMode() >= 2) {
        ok = iommu_.read(d->address[0], st.data.data(), d->bytes[0], "media send") &&
             iommu_.read(d->address[1], st.data.data() + d->bytes[0], d->bytes[1], "media send");
        st.dataRead = size;
    } else if (cfg.essence == Essence::Video && !cfg.prores) {
        // Read as the packets go, a stretch at a time: a whole frame read
        // at once would hold the packets due meanwhile (and the card's
        // other pipes) for the time of copying megabytes.
        ok = readAheadLocked(st, std::min(size, kReadStretch));
    } else if (size > 0) {
        ok = iommu_.read(d->address[0], st.data.data(), size, "media send");
        st.dataRead = size;
    }
    if (!ok) {
        // The FPGA aborts the descriptor.
        ch.writeRecord(iommu_, DmaChannel::kWbEnd | DmaChannel::kWbAbort, 0, 0, true);
        return false;
    }
    st.current = d;
    st.packet = 0;
    if (cfg.essence == Essence::Audio) {
        const unsigned bytes = std::max(1u, cfg.channels) * (cfg.shortPackets ? 6 : 48) * cfg.bytesPerSample;
        st.packets = static_cast<std::uint32_t>(std::max<std::size_t>(1, size / bytes));
        st.unitStartNs = st.nextDue;
        st.nextDue = st.unitStartNs + static_cast<std::uint64_t>(st.packets) * (cfg.shortPackets ? 125000 : 1000000);
        st.descriptorNs = st.nextDue - st.unitStartNs;
        st.firstPacket = 0;
        return true;
    }
    // Video: a descriptor that begins a frame (or field) starts the next
    // unit on the grid, never one already gone by.
    if (d->first || st.unitIndex >= k) {
        st.unitIndex = 0;
        const std::uint64_t now = st.nextDue;
        std::uint64_t n = st.field + 1;
        const std::uint64_t current = unitAtOrAfter(now, cfg.rateNum, cfg.rateDen);
        if (current > n) {
            n = current;
        }
        st.field = n;
        st.unitStartNs = unitStart(n, cfg.rateNum, cfg.rateDen);
    }
    const unsigned unitLines = cfg.interlaced ? cfg.height / 2 : cfg.height;
    const unsigned lines = std::max(1u, unitLines / k);
    if (cfg.jpegxs) {
        st.packets = 0;
    } else if (cfg.prores) {
        const unsigned payload = std::max(1u, cfg.payload);
        st.packets = static_cast<std::uint32_t>((size + payload - 1) / payload);
    } else {
        buildPlan(cfg, st, lines);
        st.packets = static_cast<std::uint32_t>(st.plan.size());
    }
    st.firstPacket = st.unitIndex * st.packets;
    const std::uint64_t next = unitStart(st.field + 1, cfg.rateNum, cfg.rateDen);
    const std::uint64_t period = next - st.unitStartNs;
    if (st.unitIndex + 1 < k) {
        st.nextDue = st.unitStartNs + period * (st.unitIndex + 1) / k;
    } else {
        st.nextDue = next;
    }
    st.descriptorNs = period / k;
    return true;
}

void St2110Media::buildPlan(const PipeConfig& cfg, SendState& st, unsigned lines)
{
    const std::uint64_t planKey = static_cast<std::uint64_t>(cfg.width) << 40 | static_cast<std::uint64_t>(lines) << 20
                                  | static_cast<std::uint64_t>(cfg.payload) << 1 | (cfg.lineAligned ? 1 : 0);
    if (planKey == st.planKey && !st.plan.empty()) {
        return;
    }
    st.planKey = planKey;
    st.plan.clear();
    st.segments.clear();
    const unsigned lineBytes = cfg.width * 5 / 2;
    const unsigned payload = std::max(5u, cfg.payload / 5 * 5);
    if (lineBytes == 0) {
        return;
    }
    unsigned line = 0;
    unsigned offset = 0;  // bytes into the line
    while (line < lines) {
        PacketPlan packet;
        packet.firstSegment = static_cast<std::uint32_t>(st.segments.size());
        unsigned room = payload;
        while (room > 0 && line < lines) {
            const unsigned take = std::min(room, lineBytes - offset);
            Segment s;
            s.line = static_cast<std::uint16_t>(line);
            s.pixelOffset = static_cast<std::uint16_t>(offset / 5 * 2);
            s.length = static_cast<std::uint16_t>(take);
            s.bufferOffset = line * lineBytes + offset;
            st.segments.push_back(s);
            ++packet.segments;
            room -= take;
            offset += take;
            if (offset == lineBytes) {
                offset = 0;
                ++line;
                if (cfg.lineAligned) {
                    break;
                }
            }
        }
        st.plan.push_back(packet);
    }
}

bool St2110Media::readAheadLocked(SendState& st, std::size_t upTo)
{
    upTo = std::min(upTo, st.data.size());
    if (upTo <= st.dataRead) {
        return true;
    }
    const std::size_t end = std::min(st.data.size(), std::max(upTo, st.dataRead + kReadStretch));
    if (!iommu_.read(st.dataAddress + st.dataRead, st.data.data() + st.dataRead, end - st.dataRead, "media send")) {
        return false;
    }
    st.dataRead = end;
    return true;
}

bool St2110Media::emitVideoPacketLocked(PipeConfig& cfg, SendState& st, std::uint64_t due, OutBatch& out)
{
    const bool lastPacket = st.packet + 1 == st.packets;
    const bool marker = lastPacket && st.current->last;
    const std::uint32_t ts = ticks(st.unitStartNs, 90000);
    std::vector<std::uint8_t>& rtp = packet_;
    if (cfg.prores) {
        const std::size_t from = static_cast<std::size_t>(st.packet) * cfg.payload;
        const std::size_t n = std::min<std::size_t>(cfg.payload, st.data.size() - from);
        rtp.resize(12 + n);
        rtpHeader(rtp.data(), marker, cfg.payloadType, static_cast<std::uint16_t>(st.seq), ts, cfg.ssrc);
        std::memcpy(rtp.data() + 12, st.data.data() + from, n);
    } else {
        const PacketPlan& plan = st.plan[st.packet];
        std::size_t bytes = 0;
        std::size_t reach = 0;
        for (unsigned i = 0; i < plan.segments; ++i) {
            const Segment& s = st.segments[plan.firstSegment + i];
            bytes += s.length;
            reach = std::max<std::size_t>(reach, s.bufferOffset + s.length);
        }
        if (!readAheadLocked(st, reach)) {
            return false;
        }
        rtp.resize(14 + 6 * plan.segments + bytes);
        rtpHeader(rtp.data(), marker, cfg.payloadType, static_cast<std::uint16_t>(st.seq), ts, cfg.ssrc);
        put16(rtp.data() + 12, static_cast<std::uint16_t>(st.seq >> 16));
        const unsigned unitLines = cfg.interlaced ? cfg.height / 2 : cfg.height;
        const unsigned linesPerDescriptor =
            std::max(1u, unitLines / std::max(1u, channelFor(false, cfg.essence, cfg.pipe).frameDivisor()));
        const unsigned lineBase = st.unitIndex * linesPerDescriptor;
        const bool secondField = cfg.interlaced && (st.field % 2) == 1;
        std::uint8_t* h = rtp.data() + 14;
        std::uint8_t* data = h + 6 * plan.segments;
        for (unsigned i = 0; i < plan.segments; ++i) {
            const Segment& s = st.segments[plan.firstSegment + i];
            put16(h, s.length);
            put16(h + 2, static_cast<std::uint16_t>((secondField ? 0x8000 : 0) | ((lineBase + s.line) & 0x7FFF)));
            put16(h + 4, static_cast<std::uint16_t>((i + 1 < plan.segments ? 0x8000 : 0) | (s.pixelOffset & 0x7FFF)));
            h += 6;
            const std::size_t avail = s.bufferOffset < st.data.size() ? st.data.size() - s.bufferOffset : 0;
            const std::size_t n = std::min<std::size_t>(s.length, avail);
            std::memcpy(data, st.data.data() + s.bufferOffset, n);
            std::memset(data + n, 0, s.length - n);
            data += s.length;
        }
    }
    ++st.seq;
    emitLocked(cfg, rtp, due, out);
    return true;
}

void St2110Media::emitAudioPacketLocked(PipeConfig& cfg, SendState& st, std::uint64_t due, OutBatch& out)
{
    const std::size_t bytes = static_cast<std::size_t>(std::max(1u, cfg.channels)) * (cfg.shortPackets ? 6 : 48)
                              * cfg.bytesPerSample;
    const std::size_t from = static_cast<std::size_t>(st.packet) * bytes;
    std::vector<std::uint8_t>& rtp = packet_;
    rtp.assign(12 + bytes, 0);
    rtpHeader(rtp.data(), false, cfg.payloadType, static_cast<std::uint16_t>(st.seq), ticks(due, 48000), cfg.ssrc);
    if (from < st.data.size()) {
        std::memcpy(rtp.data() + 12, st.data.data() + from, std::min(bytes, st.data.size() - from));
    }
    ++st.seq;
    emitLocked(cfg, rtp, due, out);
}

void St2110Media::emitLocked(PipeConfig& cfg, const std::vector<std::uint8_t>& rtp, std::uint64_t due, OutBatch& out)
{
    PipeCounters& counters = counters_[key(false, cfg.essence, cfg.pipe)];
    ++counters.packets;
    SendState* st = cfg.essence == Essence::Anc ? nullptr : &send_[key(false, cfg.essence, cfg.pipe)];
    for (unsigned leg = 0; leg < 2; ++leg) {
        const LegConfig& l = cfg.legs[leg];
        if (!l.enabled) {
            continue;
        }
        const auto fault = faults_.find({key(false, cfg.essence, cfg.pipe), leg});
        Outgoing local;
        // Without a fault the packet goes straight into the batch's own
        // buffer; a faulty leg builds its copies aside.
        Outgoing& o = fault == faults_.end() ? out.add() : local;
        o.leg = leg;
        o.due = due;
        o.datagram.srcIp = l.srcIp;
        o.datagram.dstIp = l.dstIp;
        o.datagram.srcPort = l.srcPort;
        o.datagram.dstPort = l.dstPort;
        o.datagram.vlan = l.vlan;
        o.datagram.ttl = l.ttl;
        o.datagram.dscp = portDscp_[leg];
        o.datagram.payload.assign(rtp.begin(), rtp.end());
        if (fault == faults_.end()) {
            ++counters.legs[leg].packets;
            continue;
        }
        const LegFault& f = fault->second;
        if (f.dropPercent > 0 && std::uniform_real_distribution<double>(0, 100)(random_) < f.dropPercent) {
            ++counters.legs[leg].dropped;
            continue;
        }
        ++counters.legs[leg].packets;
        std::vector<Outgoing> copies;
        if (f.duplicate) {
            copies.push_back(o);
        }
        copies.push_back(std::move(o));
        for (auto& c : copies) {
            if (f.reorder && st != nullptr) {
                // Each packet leaves after the one that follows it.
                auto& held = st->held[leg];
                if (!held) {
                    held = std::move(c);
                    continue;
                }
                Outgoing first = std::move(c);
                Outgoing second = std::move(*held);
                held.reset();
                c = std::move(first);
                if (f.delayUs > 0) {
                    c.due += f.delayUs * 1000ull;
                    delayed_.push_back(std::move(c));
                    second.due += f.delayUs * 1000ull;
                    delayed_.push_back(std::move(second));
                } else {
                    out.push(std::move(c));
                    out.push(std::move(second));
                }
                continue;
            }
            if (f.delayUs > 0) {
                c.due += f.delayUs * 1000ull;
                delayed_.push_back(std::move(c));
            } else {
                out.push(std::move(c));
            }
        }
    }
}

void St2110Media::finishDescriptorLocked(PipeConfig& cfg, SendState& st, DmaChannel& ch)
{
    ch.writeRecord(iommu_, DmaChannel::kWbEnd, 0, 0, true);
    ++counters_[key(false, cfg.essence, cfg.pipe)].frames;
    regs_.setPacketCount(false, cfg.essence, cfg.pipe, static_cast<std::uint32_t>(st.seq));
    if (cfg.essence == Essence::Video) {
        if (cfg.jpegxs) {
            ++counters_[key(false, cfg.essence, cfg.pipe)].unsupported;
        }
        ++st.unitIndex;
    }
    st.current.reset();
}

void St2110Media::sendAll(const OutBatch& out)
{
    if (out.empty()) {
        return;
    }
    std::array<std::shared_ptr<MediaPort>, 2> ports;
    {
        std::lock_guard lock(portsMutex_);
        ports = ports_;
    }
    const bool perPort = (!ports[0] || ports[0]->batchesPerPort()) && (!ports[1] || ports[1]->batchesPerPort());
    if (!perPort) {
        for (const Outgoing& o : out) {
            if (ports[o.leg]) {
                ports[o.leg]->send(o.datagram);
            }
        }
        return;
    }
    // Each port takes its leg's packets, in order, as one batch.
    thread_local std::array<std::vector<const Datagram*>, 2> legs;
    for (auto& leg : legs) {
        leg.clear();
    }
    for (const Outgoing& o : out) {
        legs[o.leg].push_back(&o.datagram);
    }
    for (unsigned leg = 0; leg < 2; ++leg) {
        if (ports[leg] && !legs[leg].empty()) {
            ports[leg]->send(std::span<const Datagram* const>(legs[leg]));
        }
    }
}

void St2110Media::sendAnc(unsigned pipe, const std::vector<std::uint8_t>& packet)
{
    OutBatch out;
    {
        std::lock_guard lock(mutex_);
        rebuildLocked();
        if (pipe >= kPipes) {
            return;
        }
        PipeConfig& cfg = configs_[key(false, Essence::Anc, pipe)];
        if (!cfg.enabled) {
            return;
        }
        emitLocked(cfg, packet, 0, out);
        regs_.setPacketCount(false, Essence::Anc, pipe,
                             static_cast<std::uint32_t>(counters_[key(false, Essence::Anc, pipe)].packets));
    }
    sendAll(out);
}

// ------------------------------------------------------- engine, membership

void St2110Media::refreshMembership()
{
    // Per port: the destination ports of its enabled receive legs, with the
    // groups of those the HPS was asked to join, source-specific where the
    // leg names a source. A group no enabled pipe uses any more is left.
    std::array<std::set<std::uint32_t>, 2> groups;
    std::array<std::map<std::uint16_t, std::set<Membership>>, 2> wanted;
    std::array<std::vector<std::pair<std::uint16_t, Membership>>, 2> candidates;
    Hooks hooks;
    {
        std::lock_guard lock(mutex_);
        rebuildLocked();
        hooks = hooks_;
        for (unsigned e = 0; e < 3; ++e) {
            for (unsigned p = 0; p < kPipes; ++p) {
                const PipeConfig& cfg = configs_[key(true, static_cast<Essence>(e), p)];
                if (!cfg.enabled) {
                    continue;
                }
                for (unsigned leg = 0; leg < 2; ++leg) {
                    const LegConfig& l = cfg.legs[leg];
                    if (!l.enabled) {
                        continue;
                    }
                    wanted[leg][l.dstPort];
                    if (isMulticast(l.dstIp)) {
                        candidates[leg].push_back({l.dstPort, Membership{l.dstIp, l.srcIp}});
                    }
                }
            }
        }
    }
    std::array<std::uint8_t, 2> dscp{};
    for (unsigned leg = 0; leg < 2; ++leg) {
        dscp[leg] = static_cast<std::uint8_t>((hooks.portTos ? hooks.portTos(leg) : 184) >> 2);
        for (const auto& [port, m] : candidates[leg]) {
            if (hooks.joined && hooks.joined(leg, m.group)) {
                wanted[leg][port].insert(m);
                groups[leg].insert(m.group);
            }
        }
    }
    {
        std::lock_guard lock(mutex_);
        portDscp_ = dscp;
    }
    std::array<std::shared_ptr<MediaPort>, 2> ports;
    {
        std::lock_guard lock(portsMutex_);
        ports = ports_;
    }
    for (unsigned leg = 0; leg < 2; ++leg) {
        if (!ports[leg]) {
            continue;
        }
        ports[leg]->setAddress(hooks.portAddress ? hooks.portAddress(leg) : 0);
        ports[leg]->receiveOn(wanted[leg]);
        ports[leg]->setGroups(groups[leg]);
    }
}

void St2110Media::startEngine(unsigned threads)
{
    std::lock_guard lock(engineMutex_);
    if (engineOn_) {
        return;
    }
    engineOn_ = true;
    const unsigned engines = std::clamp(threads, 1u, kEngineThreads);
    for (unsigned e = 0; e < engines; ++e) {
        engines_.emplace_back([this, e, engines] { engineLoop(e, engines); });
    }
    // Multicast joins follow the HPS on a thread of their own: socket
    // options and locks have no place between two groups of packets.
    engines_.emplace_back([this] {
        ::prctl(PR_SET_NAME, reinterpret_cast<unsigned long>("sim-media-joins"), 0UL, 0UL, 0UL);
        std::unique_lock lock(engineMutex_);
        while (engineOn_) {
            lock.unlock();
            refreshMembership();
            lock.lock();
            engineWake_.wait_for(lock, std::chrono::milliseconds(20), [this] { return !engineOn_; });
        }
    });
}

void St2110Media::stopEngine()
{
    {
        std::lock_guard lock(engineMutex_);
        if (!engineOn_) {
            return;
        }
        engineOn_ = false;
    }
    engineWake_.notify_all();
    for (std::thread& t : engines_) {
        t.join();
    }
    engines_.clear();
}

void St2110Media::engineLoop(unsigned engine, unsigned engines)
{
    ::prctl(PR_SET_NAME, reinterpret_cast<unsigned long>(fmt::format("sim-engine{}", engine).c_str()), 0UL, 0UL,
            0UL);
    // Wake-ups at the times asked for, not up to the default 50 us later.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    // How late this thread wakes from a timed sleep, on average: it wakes
    // twice that ahead of its next group and waits the rest on the clock,
    // which costs little on a machine that wakes threads on time and holds
    // the group's time on one that does not.
    std::chrono::nanoseconds oversleep = kWakeMargin / 2;
    while (engineOn_) {
        const std::chrono::nanoseconds margin =
            std::clamp(2 * oversleep + std::chrono::microseconds(5), kMinWakeMargin, kMaxWakeMargin);
        // An idle card looks again at a slower pace; a sending one when its
        // next group is due.
        std::chrono::nanoseconds pause = std::chrono::milliseconds(5);
        bool timed = false;  // the sleep ends shortly before a group
        if (clock_.running()) {
            const auto workStart = std::chrono::steady_clock::now();
            const std::uint64_t ptpNow = clock_.now().totalNanoseconds();
            // A card that cannot keep pace (a loaded machine) comes back to
            // the clock between groups of batches: otherwise one call would
            // grow with a late stream's backlog while the other pipes'
            // packets, due meanwhile, wait for the next call.
            const std::uint64_t next = advanceEngine(ptpNow, kEngineBatches, engine, engines);
            engineWorkNs_ += static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - workStart)
                    .count());
            if (next != kNothingDue) {
                std::uint64_t after = clock_.now().totalNanoseconds();
                if (next <= after) {
                    continue;
                }
                if (next - after > static_cast<std::uint64_t>(margin.count())) {
                    pause = std::min(pause, std::chrono::nanoseconds(next - after) - margin);
                    timed = pause < std::chrono::milliseconds(5);
                } else {
                    // The last stretch on the clock: a group's time is met to
                    // the microsecond, not to a sleeping thread's wake-up.
                    while (after < next && engineOn_) {
                        cpuRelax();
                        after = clock_.now().totalNanoseconds();
                    }
                    continue;
                }
            } else if (active()) {
                pause = std::chrono::microseconds(250);
            }
        }
        const auto sleepUntil = std::chrono::steady_clock::now() + pause;
        {
            std::unique_lock lock(engineMutex_);
            engineWake_.wait_until(lock, sleepUntil, [this] { return !engineOn_; });
        }
        if (timed) {
            const auto late = std::max(std::chrono::nanoseconds(0), std::chrono::steady_clock::now() - sleepUntil);
            oversleep += (late - oversleep) / 8;
        }
    }
}

bool St2110Media::active() const
{
    std::lock_guard lock(mutex_);
    if (!delayed_.empty()) {
        return true;
    }
    for (const auto& ch : channels_) {
        if (ch->running() && !ch->receive()) {
            return true;
        }
    }
    return false;
}

// ------------------------------------------------------------- inspection

St2110Media::PipeCounters St2110Media::counters(bool receive, Essence essence, unsigned pipe) const
{
    std::lock_guard lock(mutex_);
    return countersLocked(key(receive, essence, pipe % kPipes));
}

St2110Media::PipeCounters St2110Media::countersLocked(Key k) const
{
    PipeCounters c = counters_[k];
    if (k >= 3 * kPipes) {
        // What the receive merge counted.
        const St2022_7Merge::Counters& m = mergeCounters_[k % (3 * kPipes)];
        for (unsigned leg = 0; leg < 2; ++leg) {
            c.legs[leg].lost += m.legLost[leg];
        }
        c.packets += m.packets;
        c.lost += m.lost;
        c.duplicates += m.duplicates;
        c.late += m.late;
        c.resyncs += m.resyncs;
    }
    return c;
}

void St2110Media::setLegFault(Essence essence, unsigned pipe, unsigned leg, const LegFault& fault)
{
    std::lock_guard lock(mutex_);
    const auto k = std::make_pair(key(false, essence, pipe % kPipes), leg % 2);
    if (fault.dropPercent <= 0 && !fault.reorder && fault.delayUs == 0 && !fault.duplicate) {
        faults_.erase(k);
    } else {
        faults_[k] = fault;
    }
}

void St2110Media::setChannelFault(bool receive, bool audio, unsigned channel, std::optional<bool> stall,
                                  std::optional<bool> writebacks)
{
    std::lock_guard lock(mutex_);
    DmaChannel& ch = *channels_[((receive ? 2 : 0) + (audio ? 1 : 0)) * kPipes + channel % kPipes];
    if (stall) {
        ch.setStalled(*stall);
    }
    if (writebacks) {
        ch.setWritebacks(*writebacks);
    }
}

St2110Media::PipeView St2110Media::view(bool receive, Essence essence, unsigned pipe) const
{
    std::lock_guard lock(mutex_);
    PipeView v;
    v.receive = receive;
    v.essence = essence;
    v.pipe = pipe;
    const auto block = PipeRegisters::essenceBlock(essence);
    v.essenceRegisters = regs_.file(receive, block, pipe);
    v.enabled = (regs_.get(receive, block, pipe, 0x40) & 1) != 0;
    for (unsigned leg = 0; leg < 2; ++leg) {
        v.legRegisters[leg] = regs_.file(receive, PipeRegisters::Block::Ip, PipeRegisters::ipSelect(essence, pipe, leg));
    }
    if (essence != Essence::Anc) {
        const DmaChannel& ch = *channels_[((receive ? 2 : 0) + (essence == Essence::Audio ? 1 : 0)) * kPipes + pipe];
        v.channel = {{"control", ch.control()},
                     {"running", ch.running() ? 1u : 0u},
                     {"stalled", ch.stalled() ? 1u : 0u},
                     {"writebacks", ch.writebacks() ? 1u : 0u},
                     {"queued", ch.queued()},
                     {"transfer_size", ch.transferSize()},
                     {"writeback_index", ch.writebackIndex()},
                     {"pushed", ch.counters().pushed},
                     {"taken", ch.counters().taken},
                     {"records", ch.counters().records},
                     {"no_desc", ch.counters().noDesc},
                     {"overflow", ch.counters().overflow},
                     {"dropped", ch.counters().dropped}};
    }
    v.counters = countersLocked(key(receive, essence, pipe));
    return v;
}

std::vector<St2110Media::PipeView> St2110Media::pipes() const
{
    std::vector<PipeView> out;
    for (int r = 0; r < 2; ++r) {
        for (unsigned e = 0; e < 3; ++e) {
            for (unsigned p = 0; p < kPipes; ++p) {
                PipeView v = view(r == 1, static_cast<Essence>(e), p);
                if (!v.essenceRegisters.empty() || !v.legRegisters[0].empty() || !v.legRegisters[1].empty()) {
                    out.push_back(std::move(v));
                }
            }
        }
    }
    return out;
}

std::string St2110Media::describe(bool receive, Essence essence, unsigned pipe) const
{
    const PipeView v = view(receive, essence, pipe);
    std::string s = fmt::format("{} {} pipe {}: {}\n", receive ? "receive" : "send", essenceName(essence), pipe,
                                v.enabled ? "enabled" : "disabled");
    for (const auto& [offset, value] : v.essenceRegisters) {
        s += fmt::format("  0x{:02x} = 0x{:08x}\n", offset, value);
    }
    for (unsigned leg = 0; leg < 2; ++leg) {
        s += fmt::format("  leg {}: packets {} lost {} dropped {}\n", leg, v.counters.legs[leg].packets,
                         v.counters.legs[leg].lost, v.counters.legs[leg].dropped);
    }
    if (!receive) {
        s += fmt::format("  late {}\n", v.counters.late);
    }
    return s;
}

}  // namespace sim
