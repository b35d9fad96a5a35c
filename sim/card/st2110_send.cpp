// The send side of the media: the engine threads, pacing, the packetisers
// (RFC 4175, ProRes, AES67) and the legs' fan-out with their faults.

#include "sim/card/st2110_media.h"

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "sim/card/iommu.h"
#include "sim/card/media_time.h"
#include "sim/card/ptp_clock.h"

namespace sim {

namespace {

using media::kNsPerSecond;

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

}  // namespace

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
    if (engine == 0) {
        runReceiveTimeouts();
    }
    for (;;) {
        out.clear();
        std::uint64_t next = kNothingDue;
        // Video pipes, then audio pipes (keys 0 .. 2 * kPipes - 1), in
        // turns, each under its own lock: the card's other engines send
        // their pipes meanwhile.
        unsigned& turn = sendTurn_[engine];
        for (unsigned i = 0; i < 2 * kPipes; ++i) {
            const unsigned k = (turn + i) % (2 * kPipes);
            if (engineOf(k, engines) != engine) {
                continue;
            }
            std::unique_lock pipeLock(sendMutex_[k]);
            // A channel write seen here came after the register writes
            // before it, and so did their sendDirty_: the pipe's
            // configuration catches up with them before the pipe runs.
            while (sendDirty_) {
                pipeLock.unlock();
                {
                    std::lock_guard lock(mutex_);
                    rebuildSendLocked();
                }
                pipeLock.lock();
            }
            advanceSendLocked(sendConfigs_[k], now, out, next);
            if (out.size() >= kBatch) {
                turn = (k + 1) % (2 * kPipes);
                break;
            }
        }
        if (engine == 0) {
            std::lock_guard lock(delayedMutex_);
            while (!delayed_.empty() && delayed_.front().due <= now && out.size() < kBatch) {
                out.push(std::move(delayed_.front()));
                delayed_.pop_front();
            }
            if (!delayed_.empty()) {
                next = std::min(next, delayed_.front().due);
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
        // Where it stood is where its last packet went out, not where a
        // stream stopped before its time began: offsets counted from such a
        // start could add up to a wrap that puts the next stream's first
        // number right behind what a receiver saw last, where it is taken
        // for a stray and dropped.
        if (st.newStream) {
            if (st.seq != st.startSeq) {
                st.wireSeq = st.seq;
            }
            std::lock_guard randomLock(randomMutex_);
            const auto offset =
                kWindow + static_cast<std::uint32_t>(sequenceRandom_() % (0x10000u - 2 * kWindow));
            st.seq = (static_cast<std::uint32_t>(sequenceRandom_()) & 0xFFFF0000u) | ((st.wireSeq + offset) & 0xFFFFu);
            st.startSeq = st.seq;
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
                if (ch.underrun(iommu_)) {
                    st.started = false;
                }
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
                    ++sendCounters_[slot(cfg.essence, cfg.pipe)].late;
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
    std::vector<std::uint8_t>& rtp = st.rtp;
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
    std::vector<std::uint8_t>& rtp = st.rtp;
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
    PipeCounters& counters = sendCounters_[slot(cfg.essence, cfg.pipe)];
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
        o.datagram.dscp = portDscp_[leg].load(std::memory_order_relaxed);
        o.datagram.payload.assign(rtp.begin(), rtp.end());
        if (fault == faults_.end()) {
            ++counters.legs[leg].packets;
            continue;
        }
        const LegFault& f = fault->second;
        if (f.dropPercent > 0) {
            std::lock_guard randomLock(randomMutex_);
            if (std::uniform_real_distribution<double>(0, 100)(random_) < f.dropPercent) {
                ++counters.legs[leg].dropped;
                continue;
            }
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
                    second.due += f.delayUs * 1000ull;
                    std::lock_guard delayedLock(delayedMutex_);
                    delayed_.push_back(std::move(c));
                    delayed_.push_back(std::move(second));
                } else {
                    out.push(std::move(c));
                    out.push(std::move(second));
                }
                continue;
            }
            if (f.delayUs > 0) {
                c.due += f.delayUs * 1000ull;
                std::lock_guard delayedLock(delayedMutex_);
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
    ++sendCounters_[slot(cfg.essence, cfg.pipe)].frames;
    st.unpublishedCount = st.seq;
    if (cfg.essence == Essence::Video) {
        if (cfg.jpegxs) {
            ++sendCounters_[slot(cfg.essence, cfg.pipe)].unsupported;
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
        rebuildSendLocked();
        if (pipe >= kPipes) {
            return;
        }
        PipeConfig& cfg = sendConfigs_[slot(Essence::Anc, pipe)];
        if (!cfg.enabled) {
            return;
        }
        emitLocked(cfg, packet, 0, out);
        regs_.setPacketCount(false, Essence::Anc, pipe,
                             static_cast<std::uint32_t>(sendCounters_[slot(Essence::Anc, pipe)].packets));
    }
    sendAll(out);
}

// ---------------------------------------------------------------- engine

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
    {
        std::lock_guard lock(delayedMutex_);
        if (!delayed_.empty()) {
            return true;
        }
    }
    for (unsigned k = 0; k < 2 * kPipes; ++k) {
        std::lock_guard pipeLock(sendMutex_[k]);
        if (channels_[k]->running()) {
            return true;
        }
    }
    return false;
}

}  // namespace sim
