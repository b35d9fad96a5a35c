// The receive side of the media engine: leg matching, the ST 2022-7 merge
// (st2022_7_merge.h) in front of frame assembly and audio ordering, the
// card's receive buffer and the write-back of what arrived.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "sim/card/iommu.h"
#include "sim/card/media_time.h"
#include "sim/card/st2110_media.h"

namespace sim {

namespace {

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16
           | static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

using media::later;
using media::steadyNs;

// Bytes a receive payload would carry at least, for the merge's window: a
// sender may use packets smaller than the card's own.
constexpr double kSmallestVideoPayload = 1000;
using media::kNsPerSecond;

// Runs of pieces a ProRes unit keeps (OpenUnit::runs), for a unit whose
// host buffer takes `room` bytes: one a piece, at the smallest pieces a
// sender uses. A stream in order needs one; past them, a piece out of
// order stays missing.
std::size_t proresRunsMost(std::size_t room)
{
    return std::max<std::size_t>(64, static_cast<std::size_t>(static_cast<double>(room) / kSmallestVideoPayload));
}

// This thread queued a unit's write-out since it last wrote out.
thread_local bool tWriteQueued = false;
// The writes into host memory of the batch of datagrams this thread
// delivers, if it is delivering one.
thread_local Iommu::WriteBatch* tDirectWrites = nullptr;

}  // namespace

double St2110Media::unitsPerSecond(const PipeConfig& cfg)
{
    const unsigned r = cfg.receiveRate;
    return r == 23 || r == 29 || r == 59 || r == 119 ? (r + 1) * 1000.0 / 1001 : r == 0 ? 60 : r;
}

double St2110Media::receivePacketRate(const PipeConfig& cfg, std::size_t proresUnitBytes)
{
    if (cfg.essence == Essence::Audio) {
        return cfg.shortPackets ? 8000 : 1000;
    }
    if (cfg.essence != Essence::Video || cfg.jpegxs) {
        return 0;  // the smallest window
    }
    if (cfg.prores) {
        // A unit as long as the host's buffer for it takes, in a sender's
        // smallest packets.
        return unitsPerSecond(cfg) * std::ceil(static_cast<double>(proresUnitBytes) / kSmallestVideoPayload);
    }
    const unsigned lines = cfg.interlaced ? cfg.height / 2 : cfg.height;
    const double bytes = static_cast<double>(cfg.width) * 5 / 2 * lines;
    return unitsPerSecond(cfg) * std::max(static_cast<double>(lines), bytes / kSmallestVideoPayload);
}

std::size_t St2110Media::proresUnitBytes(const DmaChannel& ch)
{
    return static_cast<std::size_t>(ch.transferSize()) * (ch.proresMode() >= 2 ? 2 : 1);
}

std::size_t St2110Media::audioPacketLimit(const PipeConfig& cfg, const DmaChannel& ch)
{
    if (cfg.channels == 0) {
        return ch.transferSize();  // no format programmed: one of the host's buffers
    }
    const std::size_t samples = cfg.shortPackets ? 6 : 48;  // 48 kHz
    return static_cast<std::size_t>(cfg.channels) * cfg.bytesPerSample * samples * kAudioPacketMargin;
}

std::size_t St2110Media::openUnitsMost(const PipeConfig& cfg)
{
    const double spanned = std::ceil(unitsPerSecond(cfg) * static_cast<double>(kSkewWindowNs) / kNsPerSecond);
    return std::clamp(static_cast<std::size_t>(spanned) + 2, kMinOpenUnits, kMaxOpenUnits);
}

bool St2110Media::admitUnitLocked(const PipeConfig& cfg, ReceiveState& st, std::uint64_t now)
{
    const double perSecond = unitsPerSecond(cfg) * kUnitRateMargin;
    const double most = perSecond * static_cast<double>(kUnitBurstNs) / kNsPerSecond;
    if (st.creditAt == 0) {
        st.unitCredit = most;
        st.creditAt = now;
    } else if (now > st.creditAt) {
        const double seconds = static_cast<double>(now - st.creditAt) / kNsPerSecond;
        st.unitCredit = std::min(most, st.unitCredit + perSecond * seconds);
        st.creditAt = now;
    }
    if (st.unitCredit < 1) {
        return false;
    }
    st.unitCredit -= 1;
    return true;
}

void St2110Media::notePartLocked(OpenUnit& unit, std::size_t at, std::size_t length)
{
    // Which of the unit's descriptors the bytes at `at` belong to.
    const std::size_t parts = unit.partFilled.size();
    if (parts <= 1) {
        if (parts == 1) {
            unit.partFilled[0] += length;  // a frame in one buffer: no division a packet
        }
        return;
    }
    const std::size_t part = unit.size / parts;
    while (length > 0 && part > 0) {
        const std::size_t i = std::min(at / part, parts - 1);
        const std::size_t take = i + 1 == parts ? length : std::min(length, (i + 1) * part - at);
        unit.partFilled[i] += take;
        at += take;
        length -= take;
    }
}

bool St2110Media::legMatches(const PipeConfig& cfg, unsigned leg, const DatagramView& d) const
{
    const LegConfig& l = cfg.legs[leg];
    if (!l.enabled || (l.match & ((1u << 2) | (1u << 4))) == 0) {
        return false;
    }
    if ((l.match & (1u << 1)) != 0 && d.srcIp != l.srcIp) {
        return false;
    }
    if ((l.match & (1u << 2)) != 0 && d.dstIp != 0 && d.dstIp != l.dstIp) {
        return false;
    }
    if ((l.match & (1u << 3)) != 0 && d.srcPort != l.srcPort) {
        return false;
    }
    if ((l.match & (1u << 4)) != 0 && d.dstPort != l.dstPort) {
        return false;
    }
    if ((l.match & (1u << 5)) != 0 && (d.payload.size() < 2 || (d.payload[1] & 0x7F) != l.payloadType)) {
        return false;
    }
    // Datagrams from a namespace socket carry no tag and pass.
    if ((l.match & (1u << 6)) != 0 && d.vlan != 0xFFFF && d.vlan != l.vlan) {
        return false;
    }
    return true;
}

void St2110Media::deliver(unsigned leg, const Datagram& d)
{
    const DatagramView view = DatagramView::of(d);
    deliver(leg, std::span<const DatagramView>(&view, 1));
}

class St2110Media::ReceivingPipe {
public:
    explicit ReceivingPipe(St2110Media& media) : media_(media) {}
    ~ReceivingPipe() { release(); }
    ReceivingPipe(const ReceivingPipe&) = delete;
    ReceivingPipe& operator=(const ReceivingPipe&) = delete;

    // Holds the lock of the pipe in slot `k`; the steady time, read once
    // the lock was taken, so that time moves one way for each pipe
    // whichever thread delivers to it.
    std::uint64_t hold(std::size_t k)
    {
        if (lock_.owns_lock() && slot_ == k) {
            return now_;
        }
        release();
        lock_ = std::unique_lock(media_.receivePipeMutex_[k]);
        slot_ = k;
        now_ = steadyNs();
        return now_;
    }
    void release()
    {
        if (lock_.owns_lock()) {
            if (tDirectWrites != nullptr) {
                tDirectWrites->release();  // the mappings' lock comes after a pipe's
            }
            lock_.unlock();
        }
    }

    // The slot of the pipe that takes `d` (nullopt: none), found by `find`
    // unless `d` carries what the last datagram carried of what pipes
    // match on: a batch comes from one socket, mostly from one flow, and
    // the pipes' configuration stays as it is while the batch holds it.
    template <typename Find>
    std::optional<std::size_t> route(const DatagramView& d, const Find& find)
    {
        const RouteKey key{d.srcIp, d.dstIp, d.srcPort, d.dstPort, d.vlan,
                           static_cast<std::uint8_t>(d.payload[1] & 0x7F)};
        if (!routed_ || key != routeKey_) {
            routeKey_ = key;
            route_ = find();
            routed_ = true;
        }
        return route_;
    }

private:
    struct RouteKey {
        std::uint32_t srcIp, dstIp;
        std::uint16_t srcPort, dstPort, vlan;
        std::uint8_t payloadType;
        bool operator==(const RouteKey&) const = default;
    };

    St2110Media& media_;
    std::unique_lock<std::mutex> lock_;
    std::size_t slot_ = 0;
    std::uint64_t now_ = 0;
    bool routed_ = false;
    RouteKey routeKey_{};
    std::optional<std::size_t> route_;
};

void St2110Media::deliver(unsigned leg, std::span<const DatagramView> batch)
{
    if (leg > 1 || batch.empty()) {
        return;
    }
    std::vector<std::pair<unsigned, std::vector<std::uint8_t>>> anc;
    std::function<void(unsigned, bool, const std::vector<std::uint8_t>&)> ancReceive;
    refreshReceive(false);
    {
        // The configuration shared for the batch, and each pipe's lock (and
        // one reading of the clock) for its run of datagrams: threads that
        // read different streams do not wait for each other.
        std::shared_lock receiving(receiveMutex_);
        // The mappings' lock once for a pipe's run of writes into host
        // memory, not once a packet.
        Iommu::WriteBatch writes(iommu_);
        tDirectWrites = &writes;
        {
            ReceivingPipe holding(*this);
            for (const DatagramView& d : batch) {
                deliverLocked(leg, d, holding, anc, ancReceive);
            }
        }
        tDirectWrites = nullptr;
    }
    flushWrites();
    if (ancReceive) {
        for (const auto& [pipe, packet] : anc) {
            ancReceive(pipe, leg == 1, packet);
        }
    }
}

void St2110Media::deliverLocked(unsigned leg, const DatagramView& d, ReceivingPipe& holding,
                                std::vector<std::pair<unsigned, std::vector<std::uint8_t>>>& anc,
                                std::function<void(unsigned, bool, const std::vector<std::uint8_t>&)>& ancReceive)
{
    if (d.payload.empty() && d.arrivalNs != 0) {
        // The port read the socket of destination port `dstPort` empty (0:
        // all of its sockets): the pipes on it have what came before.
        stampLeg(leg);
        for (unsigned e = 0; e < 3; ++e) {
            for (const unsigned p : listening_[leg][e]) {
                const std::size_t k = slot(static_cast<Essence>(e), p);
                if (d.dstPort == 0 || receiveConfigs_[k].legs[leg].dstPort == d.dstPort) {
                    const std::uint64_t now = holding.hold(k);
                    std::uint64_t& horizon = receive_[k].horizon[leg];
                    horizon = std::max(horizon, std::min(d.arrivalNs, now));
                }
            }
        }
        return;
    }
    if (d.payload.size() < 12 || (d.payload[0] >> 6) != 2) {
        return;
    }
    if (d.arrivalNs != 0) {
        stampLeg(leg);
    }
    // The first pipe listening on the leg whose match the datagram passes.
    const std::optional<std::size_t> to = holding.route(d, [&]() -> std::optional<std::size_t> {
        for (unsigned e = 0; e < 3; ++e) {
            for (const unsigned p : listening_[leg][e]) {
                const std::size_t k = slot(static_cast<Essence>(e), p);
                if (legMatches(receiveConfigs_[k], leg, d)) {
                    return k;
                }
            }
        }
        return std::nullopt;
    });
    if (to) {
        receiveLocked(leg, d, *to, holding, anc, ancReceive);
    }
}

void St2110Media::receiveLocked(unsigned leg, const DatagramView& d, std::size_t k, ReceivingPipe& holding,
                                std::vector<std::pair<unsigned, std::vector<std::uint8_t>>>& anc,
                                std::function<void(unsigned, bool, const std::vector<std::uint8_t>&)>& ancReceive)
{
    PipeConfig& cfg = receiveConfigs_[k];
    const unsigned p = cfg.pipe;
    const std::uint64_t now = holding.hold(k);
    // The time the datagram reached the port: a leg's packets that
    // waited in its socket queue still count at their time.
    const std::uint64_t arrival = d.arrivalNs != 0 ? std::min(d.arrivalNs, now) : now;
    PipeCounters& counters = receiveCounts_[k].pipe;
    ++counters.legs[leg].packets;
    if (cfg.essence == Essence::Anc) {
        anc.emplace_back(p, std::vector<std::uint8_t>(d.payload.begin(), d.payload.end()));
        ancReceive = ancReceive_;
        ++counters.packets;
        return;
    }
    const std::uint8_t* rtp = d.payload.data();
    std::size_t header = 12 + 4 * (rtp[0] & 0x0F);
    if ((rtp[0] & 0x10) != 0 && d.payload.size() >= header + 4) {
        header += 4 + 4 * static_cast<std::size_t>(get16(rtp + header + 2));
    }
    if (header > d.payload.size()) {
        return;
    }
    ReceiveState& st = receive_[k];
    st.horizon[leg] = std::max(st.horizon[leg], arrival);
    const bool framed = cfg.essence == Essence::Video && !cfg.jpegxs;
    const bool video = framed && !cfg.prores;
    if (video && d.payload.size() < header + 2) {
        return;
    }
    if (cfg.essence == Essence::Audio
        && d.payload.size() - header > audioPacketLimit(cfg, channelFor(true, Essence::Audio, cfg.pipe))) {
        // Not taken, so that the other leg's copy may still be.
        ++counters.excess;
        return;
    }
    const std::uint32_t ts = get32(rtp + 4);
    const bool marker = (rtp[1] & 0x80) != 0;
    st.legSeenAt[leg] = std::max(st.legSeenAt[leg], arrival);
    if (st.firstAt == 0) {
        st.firstAt = arrival;
    }
    if (!st.sized) {
        // A ProRes pipe's rate follows from the host's buffers:
        // until it gave them, the window is sized again.
        const std::size_t proresBytes =
            cfg.prores ? proresUnitBytes(channelFor(true, Essence::Video, cfg.pipe)) : 0;
        std::uint32_t window = St2022_7Merge::windowFor(receivePacketRate(cfg, proresBytes), kSkewWindowNs);
        if (!video) {
            window = std::min(window, St2022_7Merge::kMax16Window);  // as far as 16-bit numbers reach
        }
        if (window != st.merge.window()) {
            st.merge.setWindow(window);
        }
        st.sized = !cfg.prores || proresBytes != 0;
    }
    // RFC 4175 gives video the high half of a 32-bit sequence
    // number (the merge notices a sender that does not keep it).
    St2022_7Merge::Packet packet;
    packet.leg = leg;
    packet.seq = get16(rtp + 2);
    packet.timestamp = ts;
    packet.arrivalNs = arrival;
    if (video) {
        packet.seq |= static_cast<std::uint32_t>(get16(rtp + header)) << 16;
        packet.extended = true;
    }
    std::uint32_t seq = 0;
    using Verdict = St2022_7Merge::Verdict;
    Verdict merge = st.merge.offer(packet, receiveCounts_[k].merge, &seq);
    const std::uint32_t was = st.stream;
    st.stream = st.merge.stream();
    if (merge == Verdict::Previous && cfg.essence == Essence::Audio && st.ended == 0 && !st.precededSeen
        && st.merge.previousPrecedes()) {
        // The pipe joined after a restart, a leg still before it: that run's
        // packets wait as those of a stream a restart ended, and go out first.
        st.precededSeen = true;
        st.ended = st.merge.previousStream();
        st.endedAt = now;
        st.endedNextSeq.reset();
    }
    if (merge == Verdict::Previous && cfg.essence != Essence::Audio && !framed) {
        merge = Verdict::Accept;
    }
    // Of the stream a restart ended, brought by a leg that lags: its units
    // (audio: its packets) still wait, unless the legs passed the restart.
    const bool ofEnded = merge == Verdict::Previous && st.ended != 0 && st.merge.previousStream() == st.ended
                         && (framed || cfg.essence == Essence::Audio) && endedWaitsLocked(cfg, st, now);
    if (framed && merge == Verdict::Previous && st.merge.previousOnOtherClock() && !ofEnded) {
        ++counters.late;  // its frames were all written out
        merge = Verdict::Late;
    }
    if (merge == Verdict::Duplicate || merge == Verdict::Late) {
        if (framed) {
            // A copy still tells how far its leg has come (not a
            // leg still on the stream before a resync: its
            // timestamps are of another clock).
            if (!st.merge.legOnOtherClock(leg)) {
                noteLegLocked(st, leg, ts, marker, arrival,
                              merge == Verdict::Duplicate ? std::optional(seq) : std::nullopt);
            } else if (st.ended != 0 && st.merge.legStream(leg) == st.ended) {
                noteLegLocked(st, leg, ts, marker, arrival, std::nullopt, true);
            }
            closeUnitsLocked(cfg, st, now);
        } else if (cfg.essence == Essence::Audio) {
            if (merge == Verdict::Late) {
                auto& kept = st.notTaken[leg];
                if (kept.size() == ReceiveState::kNotTakenKept) {
                    kept.pop_back();
                }
                kept.push_front({get16(rtp + 2), ts, std::vector<std::uint8_t>(rtp + header, rtp + d.payload.size())});
            }
            releaseAudioLocked(cfg, st, now);
        }
        return;
    }
    if (merge == Verdict::Resync
        || (cfg.essence == Essence::Audio && merge == Verdict::Restart)) {
        // A restarted sender: what was open belongs to the
        // stream before, and its timestamps begin anew. (Audio
        // goes out in sequence order, which begins anew too.)
        endStreamLocked(cfg, st, was, now);
        if (cfg.essence == Essence::Audio) {
            // From the restart's first number: where one leg showed it first
            // and the other brings it later, it goes out first.
            const std::uint32_t first = st.merge.first();
            st.nextSeq = first;
            if (first != seq) {
                // The stream began with a packet it did not take then.
                const ReceiveState::NotTaken* shown = nullptr;
                for (const auto& kept : st.notTaken) {
                    for (const auto& n : kept) {
                        if (shown == nullptr && n.seq == static_cast<std::uint16_t>(first)
                            && n.timestamp == st.merge.firstTimestamp()) {
                            shown = &n;
                        }
                    }
                }
                if (shown != nullptr) {
                    queueAudioLocked(cfg, st, first, shown->timestamp, shown->payload.data(), shown->payload.size(),
                                     now);
                }
            }
            st.notTaken = {};
        }
    }
    if (cfg.essence == Essence::Audio && merge == Verdict::Previous) {
        if (!ofEnded || (st.endedNextSeq && static_cast<std::int32_t>(seq - *st.endedNextSeq) < 0)) {
            ++counters.late;  // the stream before the restart was written out
            return;
        }
        if (st.endedPending.add(seq, {std::vector<std::uint8_t>(rtp + header, rtp + d.payload.size()), ts})) {
            st.pendingBytes += d.payload.size() - header;
        }
        releaseAudioLocked(cfg, st, now);
        return;
    }
    if (cfg.essence == Essence::Audio) {
        queueAudioLocked(cfg, st, seq, ts, rtp + header, d.payload.size() - header, now);
        return;
    }
    if (cfg.jpegxs) {
        ++counters.unsupported;
        return;
    }
    const auto firstCopy = merge == Verdict::Accept ? std::optional(seq) : std::nullopt;
    noteLegLocked(st, leg, ts, marker, arrival, firstCopy, ofEnded);
    OpenUnit* unit = unitForLocked(cfg, st, ts, now, firstCopy, ofEnded);
    if (unit == nullptr) {
        return;
    }
    if (cfg.prores) {
        // The unit keeps what the host's buffer for it takes; past
        // that its bytes are only counted, for the write-back's
        // frame length.
        const std::size_t room = proresUnitBytes(channelFor(true, Essence::Video, cfg.pipe));
        if (!receiveProResLocked(*unit, seq, marker, rtp + header, d.payload.size() - header, room)) {
            ++counters.excess;
        }
    } else {
        receiveVideoLocked(cfg, *unit, rtp + header + 2, d.payload.size() - header - 2);
    }
    unit->marker = unit->marker || marker;
    closeUnitsLocked(cfg, st, now);
}

bool St2110Media::carriesLocked(const PipeConfig& cfg, const ReceiveState& st, unsigned leg, std::uint64_t now) const
{
    // The legs that carry the stream: each enabled leg heard from lately,
    // and at the stream's start also one not heard from yet (it may lag by
    // up to the window).
    if (!cfg.legs[leg].enabled) {
        return false;
    }
    const auto since = [now](std::uint64_t t) { return now > t ? now - t : 0; };
    return st.legSeenAt[leg] != 0 ? since(st.legSeenAt[leg]) < kLegSilentNs : since(st.firstAt) < kSkewWindowNs;
}

std::uint64_t St2110Media::seenUpToLocked(const PipeConfig& cfg, const ReceiveState& st, std::uint64_t now) const
{
    std::uint64_t upTo = now;
    for (unsigned leg = 0; leg < 2; ++leg) {
        if (legStamped_[leg].load(std::memory_order_relaxed) && carriesLocked(cfg, st, leg, now)) {
            upTo = std::min(upTo, st.horizon[leg]);
        }
    }
    return upTo;
}

bool St2110Media::startWaitsLocked(const PipeConfig& cfg, const ReceiveState& st, std::uint64_t now) const
{
    // A pipe's audio goes out in sequence order from its earliest packet: a
    // leg that carries the stream and is not on it yet may lag by up to the
    // window and bring earlier ones than the first that came.
    return legBehindLocked(cfg, st, now, st.firstAt + kSkewWindowNs);
}

void St2110Media::queueAudioLocked(PipeConfig& cfg, ReceiveState& st, std::uint32_t seq, std::uint32_t ts,
                                   const std::uint8_t* p, std::size_t n, std::uint64_t now)
{
    if (!st.nextSeq && !startWaitsLocked(cfg, st, now)) {
        st.nextSeq = st.pending.empty() || static_cast<std::int32_t>(seq - st.pending.firstSeq()) < 0
                         ? seq
                         : st.pending.firstSeq();
    }
    if (st.nextSeq && static_cast<std::int32_t>(seq - *st.nextSeq) < 0) {
        ++receiveCounts_[slot(cfg.essence, cfg.pipe)].pipe.late;  // its place was given up
        return;
    }
    if (st.nextSeq && seq == *st.nextSeq && st.pending.empty() && st.ended == 0) {
        if (st.audioFill == 0) {
            st.audioTimestamp = ts;
        }
        receiveAudioLocked(cfg, st, p, n);
        *st.nextSeq = seq + 1;
        st.gapAt = 0;
        return;
    }
    if (st.pending.add(seq, {std::vector<std::uint8_t>(p, p + n), ts})) {
        st.pendingBytes += n;
    }
    const bool full = st.pending.size() > kMaxPendingPackets
                      || st.pendingBytes > receiveBufferBytes(cfg, channelFor(true, Essence::Audio, cfg.pipe));
    releaseAudioLocked(cfg, st, now, full);
}

void St2110Media::releaseAudioLocked(PipeConfig& cfg, ReceiveState& st, std::uint64_t now, bool all)
{
    if (st.ended != 0 && !releaseEndedAudioLocked(cfg, st, now, all)) {
        return;  // the current stream's packets go out after the ended one's
    }
    if (!st.nextSeq) {
        // The pipe's first packets: from the earliest any leg brought.
        if (st.pending.empty() || (!all && startWaitsLocked(cfg, st, now))) {
            return;
        }
        st.nextSeq = st.pending.firstSeq();
    }
    while (!st.pending.empty()) {
        const std::uint32_t seq = st.pending.firstSeq();
        WaitingAudio::Packet& packet = st.pending.first();
        if (seq != *st.nextSeq) {
            // A packet missing on the legs so far: wait while a leg that
            // has not come that far yet may bring it, up to the window.
            if (!all) {
                if (st.gapAt == 0) {
                    // Found missing at the latest arrival either leg brought.
                    st.gapAt = std::max({st.legSeenAt[0], st.legSeenAt[1], std::uint64_t{1}});
                }
                bool wait = false;
                for (unsigned leg = 0; leg < 2; ++leg) {
                    if (carriesLocked(cfg, st, leg, now)
                        && (!st.merge.legHave(leg)
                            || static_cast<std::int32_t>(st.merge.legHighest(leg) - *st.nextSeq) <= 0)) {
                        wait = true;
                    }
                }
                if (wait && seenUpToLocked(cfg, st, now) < st.gapAt + kSkewWindowNs) {
                    return;
                }
            }
            st.nextSeq = seq;  // what no leg brought is lost
        }
        if (st.audioFill == 0) {
            st.audioTimestamp = packet.timestamp;
        }
        receiveAudioLocked(cfg, st, packet.payload.data(), packet.payload.size());
        *st.nextSeq = seq + 1;
        st.gapAt = 0;
        st.pendingBytes -= packet.payload.size();
        st.pending.dropFirst();
    }
}

bool St2110Media::releaseEndedAudioLocked(PipeConfig& cfg, ReceiveState& st, std::uint64_t now, bool all)
{
    // In sequence order; a packet missing waits while a leg may still bring
    // it, then is lost.
    const bool waits = !all && endedWaitsLocked(cfg, st, now);
    while (!st.endedPending.empty()) {
        const std::uint32_t seq = st.endedPending.firstSeq();
        WaitingAudio::Packet& packet = st.endedPending.first();
        if (st.endedNextSeq && seq != *st.endedNextSeq && waits) {
            return false;
        }
        if (st.audioFill == 0) {
            st.audioTimestamp = packet.timestamp;
        }
        receiveAudioLocked(cfg, st, packet.payload.data(), packet.payload.size());
        st.endedNextSeq = seq + 1;
        st.pendingBytes -= packet.payload.size();
        st.endedPending.dropFirst();
    }
    if (waits) {
        return false;
    }
    st.ended = 0;
    st.endedNextSeq.reset();
    return true;
}

void St2110Media::endStreamLocked(PipeConfig& cfg, ReceiveState& st, std::uint32_t was, std::uint64_t now)
{
    // A stream ended before and still waiting goes out now: only the last
    // one waits.
    if (st.ended != 0) {
        if (cfg.essence == Essence::Audio) {
            releaseEndedAudioLocked(cfg, st, now, true);
        } else {
            while (!st.units.empty() && st.units.front().ended) {
                completeUnitLocked(cfg, st, st.units.front());
                st.units.pop_front();
            }
        }
        st.ended = 0;
    }
    if (cfg.essence == Essence::Audio) {
        // Its packets still missing one before them wait on, apart.
        st.endedPending = std::move(st.pending);
        st.pending.clear();
        st.endedNextSeq = st.nextSeq;
        st.nextSeq.reset();
    } else {
        for (OpenUnit& unit : st.units) {
            unit.ended = true;
            if (unit.passedAt == 0) {
                unit.passedAt = now;  // the skew window for a leg that lags starts
            }
        }
        st.endedLastWritten = st.lastWritten;
        st.lastWritten.reset();
        st.lastWrittenSeq.reset();
        st.legFirst = {};
        st.caughtUp = {};
        // The new stream's numbers say nothing of where its first unit begins.
        st.proresNext.reset();
    }
    st.ended = was;
    st.endedAt = now;
    if (was == 0 || !endedWaitsLocked(cfg, st, now)) {
        // Nothing waits for a leg: out now.
        if (cfg.essence == Essence::Audio) {
            releaseEndedAudioLocked(cfg, st, now, true);
        } else {
            closeUnitsLocked(cfg, st, now);
        }
        st.ended = 0;
    }
}

bool St2110Media::endedWaitsLocked(const PipeConfig& cfg, ReceiveState& st, std::uint64_t now) const
{
    if (st.ended == 0) {
        return false;
    }
    // A leg that carries the stream and is not on the current one yet may
    // still bring the ended stream's last, as long after the restart as the
    // merge holds copies.
    return legBehindLocked(cfg, st, now, st.endedAt + St2022_7Merge::kDefaultKeepNs);
}

bool St2110Media::legBehindLocked(const PipeConfig& cfg, const ReceiveState& st, std::uint64_t now,
                                  std::uint64_t until) const
{
    bool lagging = false;
    for (unsigned leg = 0; leg < 2; ++leg) {
        lagging = lagging || (carriesLocked(cfg, st, leg, now) && !st.merge.legHave(leg));
    }
    return lagging && seenUpToLocked(cfg, st, now) < until;
}

void St2110Media::noteWrittenLocked(ReceiveState& st, const OpenUnit& unit)
{
    if (unit.ended) {
        st.endedLastWritten = unit.timestamp;
        return;
    }
    st.lastWritten = unit.timestamp;
    st.lastWrittenSeq = st.merge.have() ? std::optional(st.merge.highest()) : std::nullopt;
    st.ended = 0;  // the current stream's units go out: the ended one is done
}

void St2110Media::noteLegLocked(ReceiveState& st, unsigned leg, std::uint32_t ts, bool marker, std::uint64_t now,
                                std::optional<std::uint32_t> seq, bool ended)
{
    if (!ended && !st.legFirst[leg]) {
        st.legFirst[leg] = ts;
    }
    const std::optional<std::uint32_t>& other = st.legFirst[1 - leg];
    st.caughtUp[leg] = st.caughtUp[leg] || (!ended && other && !later(*other, ts));
    const auto pass = [leg, now](OpenUnit& unit) {
        if (!unit.passed[leg]) {
            unit.passed[leg] = true;
            if (unit.passedAt == 0) {
                unit.passedAt = now;
            }
        }
    };
    // The ended stream's units come first; a leg on the current stream
    // passed them all, one on the ended stream only those of its timestamps.
    const auto current = std::find_if(st.units.begin(), st.units.end(), [](const OpenUnit& u) { return !u.ended; });
    const auto from = ended ? st.units.begin() : current, to = ended ? current : st.units.end();
    if (!ended) {
        std::for_each(st.units.begin(), current, pass);
    }
    // A packet of an open unit passes the units before it: the sender's
    // order, which holds where a clock stepped back leaves timestamps out
    // of it. One of no open unit passes those it is later than, by its
    // timestamp and, where both are known, by its number.
    const auto own = std::find_if(from, to, [ts](const OpenUnit& unit) { return unit.timestamp == ts; });
    if (own != to) {
        std::for_each(from, own, pass);
        if (marker) {
            pass(*own);
        }
        return;
    }
    std::for_each(from, to, [&](OpenUnit& unit) {
        if (later(ts, unit.timestamp) && (!seq || !unit.highestSeq || later(*seq, *unit.highestSeq))) {
            pass(unit);
        }
    });
}

St2110Media::OpenUnit* St2110Media::unitForLocked(PipeConfig& cfg, ReceiveState& st, std::uint32_t ts,
                                                 std::uint64_t now, std::optional<std::uint32_t> seq, bool ended)
{
    const auto take = [&seq](OpenUnit& unit) {
        if (seq && (!unit.highestSeq || later(*seq, *unit.highestSeq))) {
            unit.highestSeq = seq;
        }
        return &unit;
    };
    for (OpenUnit& unit : st.units) {
        if (unit.timestamp == ts && unit.ended == ended) {
            return take(unit);
        }
    }
    PipeCounters& counters = receiveCounts_[slot(cfg.essence, cfg.pipe)].pipe;
    const std::optional<std::uint32_t>& lastWritten = ended ? st.endedLastWritten : st.lastWritten;
    // A frame already written out (up to a few seconds back: further is a
    // timestamp discontinuity, a new frame). Not a first copy numbered past
    // everything the stream had brought when the last frame was written,
    // under another timestamp: the sender's clock stepped back (a
    // grandmaster change) while its numbers went on.
    const bool clockSteppedBack = !ended && st.lastWritten && st.lastWrittenSeq && seq && ts != *st.lastWritten
                                  && later(*seq, *st.lastWrittenSeq);
    if (lastWritten && !later(ts, *lastWritten) && *lastWritten - ts < 4 * 90000 && !clockSteppedBack) {
        ++counters.late;  // the skew window could not wait for it
        return nullptr;
    }
    if (!admitUnitLocked(cfg, st, now)) {
        ++counters.excess;
        return nullptr;
    }
    if (st.units.size() >= openUnitsMost(cfg)) {
        completeUnitLocked(cfg, st, st.units.front());
        st.units.pop_front();
    }
    // The ended stream's units lie before the current one's.
    const auto current = std::find_if(st.units.begin(), st.units.end(), [](const OpenUnit& u) { return !u.ended; });
    const auto begin = ended ? st.units.begin() : current, end = ended ? current : st.units.end();
    auto at = std::find_if(begin, end, [ts](const OpenUnit& unit) { return later(unit.timestamp, ts); });
    // Numbered after every unit its timestamp would go before: the
    // sender's clock went back, and the units go out in the sender's order.
    if (seq && std::all_of(at, end, [&seq](const OpenUnit& unit) {
            return unit.highestSeq && later(*seq, *unit.highestSeq);
        })) {
        at = end;
    }
    // A unit that goes before units written straight into host memory
    // would take its descriptors after theirs, and records go in the order
    // descriptors were taken: those after it go back to being staged, the
    // last opened first.
    const std::size_t before = static_cast<std::size_t>(at - st.units.begin());
    for (std::size_t i = st.units.size(); i > before; --i) {
        stageLocked(cfg, st, st.units[i - 1]);
    }
    DmaChannel& ch = channelFor(true, Essence::Video, cfg.pipe);
    const unsigned parts = std::max(1u, ch.frameDivisor());
    // Written straight into the host's buffers when its descriptors are
    // there already, in order behind every unit still open and nothing
    // waits in the card's buffer: no staging, and no copy of megabytes when
    // it completes.
    const bool direct = !cfg.prores && before == st.units.size() && st.held.empty() && ch.active()
                        && ch.proresMode() == 0 && ch.queued() >= parts && ch.transferSize() >= stagingBytes(cfg) / parts
                        && std::all_of(st.units.begin(), st.units.end(),
                                       [](const OpenUnit& u) { return !u.direct.empty(); });
    // The sender went on past the units before this one, whatever their
    // timestamps say (a sender's clock that keeps going back never has a
    // leg pass them): their skew window starts, as if a leg had.
    for (std::size_t i = 0; i < before; ++i) {
        if (st.units[i].passedAt == 0) {
            st.units[i].passedAt = now;
        }
    }
    OpenUnit& unit = *st.units.emplace(st.units.begin() + static_cast<std::ptrdiff_t>(before));
    unit.timestamp = ts;
    unit.ended = ended;
    if (ended) {
        unit.passedAt = now;  // the leg that lags alone brings it: its skew window runs
    }
    unit.highestSeq = seq;
    if (cfg.prores) {
        if (!st.spare.empty()) {
            unit.staging = std::move(st.spare.back());
            st.spare.pop_back();
        }
        unit.staging.clear();
        // All the unit keeps, at once: no growth while its pieces come.
        unit.staging.reserve(proresUnitBytes(ch));
        return &unit;
    }
    unit.size = stagingBytes(cfg);
    unit.partFilled.assign(parts, 0);
    if (direct) {
        for (unsigned i = 0; i < parts; ++i) {
            unit.direct.push_back(*ch.take());
        }
        unit.run = ch.run();
        return &unit;
    }
    if (!st.spare.empty()) {
        unit.staging = std::move(st.spare.back());
        st.spare.pop_back();
    }
    // Packets missing on every leg leave parts of a reused buffer with an
    // older frame's bytes: the write-back says how many arrived.
    unit.staging.resize(unit.size);
    return &unit;
}

void St2110Media::stageLocked(const PipeConfig& cfg, ReceiveState& st, OpenUnit& unit)
{
    if (unit.direct.empty()) {
        return;
    }
    if (!st.spare.empty()) {
        unit.staging = std::move(st.spare.back());
        st.spare.pop_back();
    }
    unit.staging.resize(unit.size);
    DmaChannel& ch = channelFor(true, Essence::Video, cfg.pipe);
    if (ch.run() == unit.run && ch.running()) {
        if (tDirectWrites != nullptr) {
            tDirectWrites->release();  // the read below takes the lock itself
        }
        const std::size_t part = unit.size / unit.direct.size();
        for (std::size_t i = unit.direct.size(); i-- > 0;) {
            if (!unit.failed) {
                iommu_.read(unit.direct[i].address[0], unit.staging.data() + i * part, part, "media receive");
            }
            ch.giveBack(unit.direct[i]);
        }
    }
    unit.direct.clear();
    unit.failed = false;
}

void St2110Media::closeUnitsLocked(PipeConfig& cfg, ReceiveState& st, std::uint64_t now, bool all)
{
    if (st.units.empty() && !all) {
        return;
    }
    // Asked of every packet: which legs carry the stream, and how far they
    // have come, do not change while units close.
    const std::array<bool, 2> carries{carriesLocked(cfg, st, 0, now), carriesLocked(cfg, st, 1, now)};
    std::optional<std::uint64_t> seenUpTo;
    while (!st.units.empty()) {
        OpenUnit& unit = st.units.front();
        bool due = all;
        if (!due && !unit.ended && st.ended != 0) {
            // The current stream's units go out once the ended one's did.
            if (endedWaitsLocked(cfg, st, now)) {
                return;
            }
            st.ended = 0;
        }
        if (!due) {
            const bool passed = (!carries[0] || unit.passed[0]) && (!carries[1] || unit.passed[1]);
            const auto behind = [&](unsigned l) {
                const auto& mine = st.legFirst[l];
                const auto& other = st.legFirst[1 - l];
                return !unit.ended && carries[l] && !unit.passed[l] && !st.caughtUp[l] && mine && other
                       && later(*other, *mine);
            };
            const bool whole = !cfg.prores && unit.marker && unit.filled >= unit.size && !behind(0) && !behind(1);
            due = whole || passed;
            if (!due && unit.passedAt != 0) {
                if (!seenUpTo) {
                    seenUpTo = seenUpToLocked(cfg, st, now);
                }
                due = *seenUpTo >= unit.passedAt + kSkewWindowNs;
            }
        }
        if (!due) {
            return;
        }
        // "Stream lost" is for a stream that stopped coming; a frame that
        // merely misses packets is written with what arrived.
        const bool stopped = !carries[0] && !carries[1];
        completeUnitLocked(cfg, st, unit, stopped);
        st.units.pop_front();
    }
    if (all) {
        // The stream ended (a sender that restarted): the next one's
        // numbers say nothing of where its first unit begins.
        st.proresNext.reset();
    }
}

void St2110Media::receiveVideoLocked(PipeConfig& cfg, OpenUnit& unit, const std::uint8_t* p, std::size_t n)
{
    const std::size_t stride = static_cast<std::size_t>(cfg.width) * 5 / 2;
    const unsigned unitLines = cfg.interlaced ? cfg.height / 2 : cfg.height;
    const std::size_t unitBytes = unit.size;
    struct Srd {
        std::uint16_t length, line, offset;
    };
    Srd srds[16];
    unsigned count = 0;
    std::size_t at = 0;
    for (;;) {
        if (at + 6 > n || count == 16) {
            return;  // malformed
        }
        srds[count] = {get16(p + at), static_cast<std::uint16_t>(get16(p + at + 2) & 0x7FFF),
                       static_cast<std::uint16_t>(get16(p + at + 4) & 0x7FFF)};
        const bool more = (p[at + 4] & 0x80) != 0;
        at += 6;
        ++count;
        if (!more) {
            break;
        }
    }
    for (unsigned i = 0; i < count; ++i) {
        const Srd& s = srds[i];
        if (at + s.length > n) {
            return;
        }
        const std::size_t to = static_cast<std::size_t>(s.line) * stride + static_cast<std::size_t>(s.offset) * 5 / 2;
        if (s.line < unitLines && to + s.length <= unitBytes) {
            if (unit.direct.empty()) {
                std::memcpy(unit.staging.data() + to, p + at, s.length);
            } else {
                writeDirectLocked(cfg, unit, to, p + at, s.length);
            }
            unit.filled += s.length;
            notePartLocked(unit, to, s.length);
        }
        at += s.length;
    }
}

bool St2110Media::receiveProResLocked(OpenUnit& unit, std::uint32_t seq, bool marker, const std::uint8_t* p,
                                      std::size_t n, std::size_t room)
{
    const bool follows = !unit.runs.empty() && unit.runs.back().first + unit.runs.back().count == seq;
    if (!follows) {
        if (unit.runs.size() >= proresRunsMost(room)) {
            return false;
        }
        unit.runs.push_back(OpenUnit::Run{seq, 0, unit.staging.size(), 0, 0});
    }
    const std::size_t keep = unit.staging.size() < room ? std::min(n, room - unit.staging.size()) : 0;
    unit.staging.insert(unit.staging.end(), p, p + keep);
    OpenUnit::Run& run = unit.runs.back();
    ++run.count;
    run.length += n;
    run.kept += keep;
    unit.filled += n;
    unit.largestPiece = std::max(unit.largestPiece, n);
    if (marker) {
        unit.endSeq = seq;
    }
    return keep == n;
}

std::size_t St2110Media::layOutProResLocked(ReceiveState& st, OpenUnit& unit)
{
    using Run = OpenUnit::Run;
    std::vector<Run>& runs = unit.runs;
    const auto before = [](const Run& a, const Run& b) { return later(b.first, a.first); };
    // Runs that began in number order lie in it already (each begins where
    // the one before ended): nearly every unit.
    if (!std::is_sorted(runs.begin(), runs.end(), before)) {
        std::stable_sort(runs.begin(), runs.end(), before);
        std::vector<std::uint8_t> laid;
        if (!st.spare.empty()) {
            laid = std::move(st.spare.back());
            st.spare.pop_back();
        }
        laid.clear();
        laid.reserve(unit.staging.capacity());
        for (const Run& run : runs) {
            laid.insert(laid.end(), unit.staging.begin() + static_cast<std::ptrdiff_t>(run.at),
                        unit.staging.begin() + static_cast<std::ptrdiff_t>(run.at + run.kept));
            if (run.kept < run.length) {
                break;  // the host's buffer is full: what follows has no place
            }
        }
        std::swap(laid, unit.staging);
        if (st.spare.size() < kSpareStagings) {
            st.spare.push_back(std::move(laid));
        }
    }
    // Numbers no leg brought: between runs, after the last when its piece
    // carried no marker, and before the first when the unit before ended
    // short of it (within the merge's window: further, the sender
    // restarted). An overlap, which no sender makes, counts as one.
    std::size_t missing = 0;
    for (std::size_t i = 1; i < runs.size(); ++i) {
        const auto gap = static_cast<std::int32_t>(runs[i].first - (runs[i - 1].first + runs[i - 1].count));
        missing += gap > 0 ? static_cast<std::size_t>(gap) : gap < 0 ? 1 : 0;
    }
    if (runs.empty() || !unit.endSeq || *unit.endSeq != runs.back().first + runs.back().count - 1) {
        ++missing;
    }
    if (!runs.empty() && st.proresNext) {
        const auto gap = static_cast<std::int32_t>(runs.front().first - *st.proresNext);
        if (gap > 0 && static_cast<std::uint32_t>(gap) < st.merge.window()) {
            missing += static_cast<std::size_t>(gap);
        }
    }
    st.proresNext = unit.endSeq ? std::optional(*unit.endSeq + 1) : std::nullopt;
    return missing;
}

void St2110Media::receiveAudioLocked(PipeConfig& cfg, ReceiveState& st, const std::uint8_t* p, std::size_t n)
{
    DmaChannel& ch = channelFor(true, Essence::Audio, cfg.pipe);
    const std::size_t size = ch.transferSize();
    if (size == 0) {
        return;
    }
    if (st.audio.size() != size) {
        st.audio.assign(size, 0);
        st.audioFill = 0;
    }
    while (n > 0) {
        const std::size_t take = std::min(n, size - st.audioFill);
        std::memcpy(st.audio.data() + st.audioFill, p, take);
        st.audioFill += take;
        p += take;
        n -= take;
        if (st.audioFill == size) {
            writeReceivedLocked(cfg, st, ch, UnitBytes{std::make_shared<std::vector<std::uint8_t>>(st.audio), 0, size},
                                st.audioTimestamp);
            st.audioFill = 0;
        }
    }
}

void St2110Media::writeDirectLocked(const PipeConfig& cfg, OpenUnit& unit, std::size_t at, const std::uint8_t* p,
                                    std::size_t n)
{
    const DmaChannel& ch = channelFor(true, Essence::Video, cfg.pipe);
    // A channel stopped since: the host may have freed its buffers.
    if (unit.failed || ch.run() != unit.run || !ch.running()) {
        return;
    }
    const auto put = [this](std::uint64_t address, const std::uint8_t* from, std::size_t length) {
        return tDirectWrites != nullptr ? tDirectWrites->write(address, from, length, "media receive")
                                        : iommu_.write(address, from, length, "media receive");
    };
    const std::size_t parts = unit.direct.size();
    if (parts == 1) {
        if (!put(unit.direct[0].address[0] + at, p, n)) {
            unit.failed = true;
        }
        return;
    }
    const std::size_t part = unit.size / parts;
    while (n > 0) {
        const std::size_t i = std::min(at / part, parts - 1);
        const std::size_t within = at - i * part;
        const std::size_t take = i + 1 == parts ? n : std::min(n, part - within);
        if (!put(unit.direct[i].address[0] + within, p, take)) {
            unit.failed = true;  // the record says so; one fault is enough
            return;
        }
        at += take;
        p += take;
        n -= take;
    }
}

void St2110Media::completeUnitLocked(PipeConfig& cfg, ReceiveState& st, OpenUnit& unit, bool streamStopped)
{
    DmaChannel& ch = channelFor(true, Essence::Video, cfg.pipe);
    if (!unit.direct.empty()) {
        // Its bytes are in the host's buffers already: only the records.
        const bool incomplete = unit.filled < unit.size;
        if (incomplete) {
            ++receiveCounts_[slot(cfg.essence, cfg.pipe)].pipe.incomplete;
        }
        const std::size_t part = unit.size / unit.direct.size();
        for (std::size_t i = 0; i < unit.direct.size(); ++i) {
            const std::size_t arrived = std::min(part, unit.partFilled[i]);
            writeDescriptorLocked(cfg, st, ch, UnitBytes{nullptr, i * part, part}, unit.timestamp,
                                  incomplete && streamStopped && arrived < part, arrived, &unit.direct[i], unit.run,
                                  unit.failed);
        }
        unit.direct.clear();
        noteWrittenLocked(st, unit);
        return;
    }
    // The staging goes with the unit to host memory, and back to the spares
    // from there.
    const std::size_t missing = cfg.prores ? layOutProResLocked(st, unit) : 0;
    const std::size_t staged = unit.staging.size();
    const Bytes buffer = std::make_shared<std::vector<std::uint8_t>>(std::move(unit.staging));
    if (cfg.prores) {
        // A unit that misses pieces on every leg says so as an uncompressed
        // frame does, by a frame length other than the bytes written: the
        // bytes that came, and for each piece that did not, as many as the
        // unit's largest piece carried (at least one).
        std::size_t length = unit.filled;
        if (missing > 0) {
            ++receiveCounts_[slot(cfg.essence, cfg.pipe)].pipe.incomplete;
            length += missing * std::max<std::size_t>(1, unit.largestPiece);
        }
        writeReceivedLocked(cfg, st, ch, UnitBytes{buffer, 0, std::min<std::size_t>(length, UINT32_MAX)},
                            unit.timestamp, missing > 0 && streamStopped);
    } else {
        const bool incomplete = unit.filled < staged;
        if (incomplete) {
            ++receiveCounts_[slot(cfg.essence, cfg.pipe)].pipe.incomplete;
        }
        const unsigned k = static_cast<unsigned>(std::max<std::size_t>(1, unit.partFilled.size()));
        const std::size_t part = staged / k;
        for (unsigned i = 0; i < k; ++i) {
            const std::size_t arrived = unit.partFilled.empty() ? part : std::min(part, unit.partFilled[i]);
            writeReceivedLocked(cfg, st, ch, UnitBytes{buffer, i * part, part}, unit.timestamp,
                                incomplete && streamStopped && arrived < part, arrived);
        }
    }
    noteWrittenLocked(st, unit);
}

std::size_t St2110Media::receiveBufferBytes(const PipeConfig& cfg, const DmaChannel& ch) const
{
    if (cfg.essence == Essence::Audio) {
        if (cfg.channels == 0) {
            return static_cast<std::size_t>(ch.transferSize()) * (kReceiveBufferNs / 1000000);
        }
        const std::uint64_t perSecond = static_cast<std::uint64_t>(cfg.channels) * cfg.bytesPerSample * 48000;
        return static_cast<std::size_t>(perSecond * kReceiveBufferNs / kNsPerSecond);
    }
    return static_cast<std::size_t>(ch.transferSize()) * ch.frameDivisor() * kReceiveBufferFrames;
}

void St2110Media::writeReceivedLocked(PipeConfig& cfg, ReceiveState& st, DmaChannel& ch, UnitBytes bytes,
                                      std::uint32_t timestamp, bool lost, std::size_t arrived)
{
    arrived = std::min(arrived, bytes.length);
    if (!ch.active()) {
        return;
    }
    drainHeldLocked(cfg.essence == Essence::Audio, cfg.pipe);
    if (st.held.empty() && writeDescriptorLocked(cfg, st, ch, bytes, timestamp, lost, arrived)) {
        return;
    }
    // No descriptor yet: the unit waits in the card's buffer, behind what
    // already waits there, until the host pushes one.
    PipeCounters& counters = receiveCounts_[slot(cfg.essence, cfg.pipe)].pipe;
    if (st.heldBytes + bytes.stored() > receiveBufferBytes(cfg, ch)) {
        ch.setFifoEmpty(true);
        ++counters.noDesc;
        // A dropped unit's staging serves the next: made anew, its pages
        // would be faulted in under the lock.
        if (cfg.essence == Essence::Video && bytes.buffer.use_count() == 1 && st.spare.size() < kSpareStagings) {
            st.spare.push_back(std::move(*bytes.buffer));
        }
        return;
    }
    st.heldBytes += bytes.stored();
    st.held.push_back(HeldUnit{std::move(bytes), timestamp, lost, arrived});
    ++counters.held;
}

void St2110Media::drainHeldLocked(bool audio, unsigned pipe)
{
    const Essence e = audio ? Essence::Audio : Essence::Video;
    const std::size_t k = slot(e, pipe);
    ReceiveState& st = receive_[k];
    if (st.held.empty()) {
        return;
    }
    DmaChannel& ch = channelFor(true, e, pipe);
    if (!ch.running() || (ch.control() & DmaChannel::kFifoReset) != 0) {
        // Stopped or reset: what waited belonged to the run before.
        st.held.clear();
        st.heldBytes = 0;
        return;
    }
    while (!st.held.empty() && ch.active() && ch.queued() > 0) {
        HeldUnit& unit = st.held.front();
        writeDescriptorLocked(receiveConfigs_[k], st, ch, unit.bytes, unit.timestamp, unit.lost, unit.arrived);
        st.heldBytes -= unit.bytes.stored();
        st.held.pop_front();
    }
}

bool St2110Media::writeDescriptorLocked(PipeConfig& cfg, ReceiveState& st, DmaChannel& ch, const UnitBytes& bytes,
                                        std::uint32_t timestamp, bool lost, std::size_t arrived,
                                        const DmaChannel::Descriptor* taken, std::uint64_t run, bool failed)
{
    PipeCounters& counters = receiveCounts_[slot(cfg.essence, cfg.pipe)].pipe;
    std::optional<DmaChannel::Descriptor> d = taken != nullptr ? std::optional(*taken) : ch.take();
    if (!d) {
        return false;
    }
    const std::size_t length = bytes.length;
    const std::size_t size = ch.transferSize();
    // Only what the unit's buffer holds is copied (a ProRes unit longer than
    // the host's buffers keeps what they took when it arrived).
    const std::size_t stored = bytes.stored();
    const std::size_t n0 = std::min({length, size, stored});
    const std::size_t n1 = ch.proresMode() >= 2 ? std::min({length - n0, size, stored - n0}) : 0;
    WriteOut w;
    w.channel = (ch.audio() ? kPipes : 0) + ch.number();
    w.run = taken != nullptr ? run : ch.run();
    w.bytes = bytes;
    w.address[0] = d->address[0];
    w.address[1] = d->address[1];
    w.length[0] = taken != nullptr ? 0 : n0;  // written already
    w.length[1] = taken != nullptr ? 0 : n1;
    w.timestamp = timestamp;
    w.spare = cfg.essence == Essence::Video && taken == nullptr ? &st.spare : nullptr;
    std::uint64_t word0 = DmaChannel::kWbEnd | DmaChannel::kWbLengthsValid;
    std::uint64_t word1 = timestamp;
    std::uint64_t word2 = 0;
    if (lost) {
        word0 |= DmaChannel::kWbLost;
    }
    if (ch.proresMode() >= 2) {
        word0 |= static_cast<std::uint64_t>(n0) << 32;
        word1 |= static_cast<std::uint64_t>(n0) << 32;
        word2 = (length - n0) | static_cast<std::uint64_t>(n1) << 32;
        if (length > 2 * size) {
            word0 |= DmaChannel::kWbTooLong;
        }
    } else {
        // A frame that missed packets on every leg: the bytes that came.
        const std::size_t got = std::min(n0, arrived);
        word0 |= static_cast<std::uint64_t>(std::min(length, arrived)) << 32;
        word1 |= static_cast<std::uint64_t>(got) << 32;
        if (length > size) {
            word0 |= DmaChannel::kWbTooLong;
        }
    }
    w.words[0] = word0;
    w.words[1] = word1;
    w.words[2] = word2;
    if (failed) {
        w.words[0] = DmaChannel::kWbEnd | DmaChannel::kWbAbort;
        w.words[1] = timestamp;
        w.words[2] = 0;
    }
    WriteQueue& queue = writeQueues_[w.channel];
    queue.units.push_back(std::move(w));
    queue.count.fetch_add(1, std::memory_order_release);
    tWriteQueued = true;
    ++counters.frames;
    receiveCounts_[slot(cfg.essence, cfg.pipe)].unpublished =
        static_cast<std::uint32_t>(receiveCounts_[slot(cfg.essence, cfg.pipe)].merge.packets);
    return true;
}

void St2110Media::flushWrites()
{
    if (!tWriteQueued) {
        return;
    }
    tWriteQueued = false;
    for (WriteQueue& queue : writeQueues_) {
        if (queue.count.load(std::memory_order_acquire) != 0) {
            writeOut(queue);
        }
    }
}

void St2110Media::finishWrites(std::optional<unsigned> channel)
{
    if (channel) {
        writeOut(writeQueues_[*channel % writeQueues_.size()]);
        flushWrites();  // what this thread queued elsewhere
        return;
    }
    tWriteQueued = false;
    for (WriteQueue& queue : writeQueues_) {
        writeOut(queue);
    }
}

void St2110Media::writeOut(WriteQueue& queue)
{
    const std::size_t k = static_cast<std::size_t>(&queue - writeQueues_.data());  // its pipe's slot
    std::lock_guard order(queue.order);
    std::deque<WriteOut> units;
    {
        std::shared_lock receiving(receiveMutex_);
        std::lock_guard pipeLock(receivePipeMutex_[k]);
        units.swap(queue.units);
        queue.count.fetch_sub(units.size(), std::memory_order_relaxed);
    }
    if (units.empty()) {
        return;  // another thread wrote them out meanwhile
    }
    for (WriteOut& w : units) {
        if (!w.bytes.buffer) {
            continue;  // written into host memory as it arrived
        }
        const std::uint8_t* data = w.bytes.data();
        const bool ok = (w.length[0] == 0 || iommu_.write(w.address[0], data, w.length[0], "media receive"))
                        && (w.length[1] == 0
                            || iommu_.write(w.address[1], data + w.length[0], w.length[1], "media receive"));
        if (!ok) {
            w.words[0] = DmaChannel::kWbEnd | DmaChannel::kWbAbort;
            w.words[1] = w.timestamp;
            w.words[2] = 0;
        }
    }
    std::vector<Bytes> done;
    {
        std::shared_lock receiving(receiveMutex_);
        std::lock_guard pipeLock(receivePipeMutex_[k]);
        for (WriteOut& w : units) {
            DmaChannel& ch = *channels_[2 * kPipes + w.channel];
            if (ch.run() == w.run) {
                ch.writeRecord(iommu_, w.words[0], w.words[1], w.words[2], true);
            }
            // The last descriptor of a unit gives its staging back.
            if (w.spare != nullptr && w.bytes.buffer.use_count() == 1 && w.spare->size() < kSpareStagings) {
                w.spare->push_back(std::move(*w.bytes.buffer));
            }
            done.push_back(std::move(w.bytes.buffer));
        }
    }
    // Buffers not kept are freed here, not under the lock.
}

void St2110Media::clearReceiveLocked(std::size_t slot)
{
    ReceiveState& st = receive_[slot];
    // Units written straight into host memory give the descriptors they
    // took back, the last taken first: the next stream's frames go into
    // them, as if they had never been taken.
    DmaChannel& ch = channelFor(true, Essence::Video, static_cast<unsigned>(slot % kPipes));
    for (auto unit = st.units.rbegin(); unit != st.units.rend(); ++unit) {
        if (ch.run() == unit->run && ch.running()) {
            for (auto d = unit->direct.rbegin(); d != unit->direct.rend(); ++d) {
                ch.giveBack(*d);
            }
        }
    }
    std::vector<std::vector<std::uint8_t>> spare = std::move(st.spare);
    st = ReceiveState{};
    st.spare = std::move(spare);
}

void St2110Media::runReceiveTimeouts()
{
    refreshReceive();
    {
        std::shared_lock receiving(receiveMutex_);
        for (unsigned p = 0; p < kPipes; ++p) {
            for (const Essence e : {Essence::Video, Essence::Audio}) {
                const std::size_t k = slot(e, p);
                if (!receiveConfigs_[k].enabled) {
                    continue;  // what a pipe left open went when it was programmed anew
                }
                std::lock_guard pipeLock(receivePipeMutex_[k]);
                ReceiveState& st = receive_[k];
                if (e == Essence::Video && !st.units.empty()) {
                    // Read under the pipe's lock: time moves one way for it.
                    closeUnitsLocked(receiveConfigs_[k], st, steadyNs());
                } else if (e == Essence::Audio && (!st.pending.empty() || st.ended != 0)) {
                    releaseAudioLocked(receiveConfigs_[k], st, steadyNs());
                }
            }
        }
    }
    // What the timeouts finished.
    flushWrites();
}

}  // namespace sim
