#pragma once
// The media side of the ST 2110 function: pipe register files
// (pipe_registers.h), DMA channels (dma_channel.h), the send pipes that
// packetise what their channel reads from host memory, the receive pipes
// that merge the two legs, depacketise and write frames into host memory,
// and the card's two media ports.
//
// Packets:
// - video: RFC 4175 (4:2:2 10-bit pixel groups of 5 bytes, extended
//   sequence numbers, one or more sample-row headers), payload size from
//   the control word (bits 8-18 x 5); with control bit 7 clear (packing
//   mode 2) no packet crosses a line; marker on the last packet of a frame
//   or field; 90 kHz timestamps of the frame's start on the frame grid of
//   the card's PTP time; packets spread over the frame after the TR offset.
//   ProRes pipes (bit 21) cut each frame, as the application made it, into
//   payload-size pieces, marker on the last. JPEG XS pipes (bit 20) are
//   register files only: the simulated card does not code JPEG XS.
// - audio: AES67 / ST 2110-30 linear PCM, 1 ms (control bits 20-21 = 3) or
//   125 us packets (bits 17-18 = 3), channels in bits 8-14, L24 (L16 when
//   control bit 15 is set), 48 kHz timestamps on the packet-time grid; the
//   DMA buffers hold the payload bytes in network order.
// - ancillary data: the RTP packets (RFC 8331) the ancillary-data engine
//   transmits go out on the legs of their pipe; received ones go to the
//   engine with their leg.
// Each enabled leg sends its own copy (the second an ST 2022-7 duplicate)
// with the leg's addresses, ports, VLAN, TTL and the pipe's payload type
// and SSRC. A leg sends only while its control bit 0 and its bit in the
// leg-enable word are set.
//
// Receive pipes take datagrams for their programmed destination (multicast
// groups reach a port only after the card's HPS was asked to join them),
// filter by the leg's match bits, merge the legs by sequence number (the
// first copy wins), count per-leg and merged loss, and complete frames into
// the channel's descriptors with write-back records.
//
// The merge is hitless: a frame stays open until every leg that carries the
// stream has passed it (sent a later frame or the frame's marker) or a skew
// window (100 ms) has gone by since the first leg passed it, so a lagging leg
// still fills what the other lost; what arrives after its frame was written
// out is counted as late. The window runs on the time packets reached the
// card's ports, and waits for each leg until its port delivered what came
// before, so a leg read late is not taken for a leg that lags. Audio packets
// go out in sequence order: one that follows a gap waits, the same way, for
// a leg that may still fill it. Which copy of a packet is taken, the
// sequence window sized by time for the pipe's rate, and sender restarts are
// the merge's (st2022_7_merge.h); its window starts afresh whenever the pipe
// is programmed or started.
//
// A frame that misses packets on every leg is written with the bytes that
// arrived (the write-back's byte count says how many); "stream lost" is
// kept for a frame the stream stopped in the middle of, so one damaged frame
// costs the host one frame. A ProRes frame's pieces go into it in the order
// of their numbers, whichever leg brought them and however late; one that
// misses pieces on every leg (a number between its pieces, its marked last
// piece, or its first ones after the frame before it) has a frame length
// longer than the bytes written, as it has no size to fall short of.
//
// Each receive pipe has a buffer in the card's memory between the network
// and the descriptors: a unit that finds no descriptor waits there, and goes
// to host memory as soon as the host pushes one, so bursts of up to the
// buffer's depth (kReceiveBufferNs of audio, kReceiveBufferFrames video
// frames) lose nothing. Only a unit that overflows it is dropped with
// "FIFO empty". An uncompressed video frame that finds its descriptors
// queued when it opens, with nothing waiting before it, takes them then and
// its packets go straight into the host's buffers as they arrive: no copy
// of the whole frame once it completes. Records keep the order the host
// pushed the descriptors in: a frame that opens before such a frame (its
// first packets came later, on a lagging leg) sends that one back to the
// card's buffer and its descriptors back to the FIFO.
//
// What a sender can make a receive pipe keep is bounded whatever it sends:
// a ProRes unit keeps what the host's buffer for it takes (its write-back
// still gives the whole length, marked longer than the buffer), audio
// packets that wait for a gap no more than the card's buffer, each no
// larger than its format allows, and a video pipe opens units at no more
// than twice its format's rate. What goes past is dropped and counted as
// excess. A video pipe keeps open no more units than a leg lagging by the
// skew window spans (openUnitsMost); opening one more writes out the
// oldest as it is. A unit the sender went on from (one after it in the
// sender's order opened) is written out once the skew window went by, also
// when no leg passes it by its timestamp (a sender's clock that keeps going
// back).
//
// Sending: packets leave at their own times (video by groups, below), as
// the pacing registers space them (packet interval, 0x88) after the TR
// offset, or spread over the frame when no interval is programmed; a video
// buffer is read as its packets go, a stretch at a time, so a buffer taken
// away halfway ends its frame with an abort record; each new stream starts at a random
// sequence number (RFC 3550); media packets carry the port's DSCP (from its
// TOS setting, 184 until the HPS says otherwise) and the leg's TTL. A
// descriptor whose first packet leaves later than one descriptor's time
// after it was due is late and counted in the pipe's counters; when the
// first descriptor of a started stream leaves more than half a second late,
// the send channel's old-timestamp status bit is set as well, which the
// host reads as a stream sent late (and restarts in time).
//
// Video packets leave in groups of up to four (kSendGroup) at the time of
// the group's first packet: a 1080p59.94 group every 15.4 us, each inside
// the burst a narrow ST 2110-21 sender may make, and one trip through the
// host's network stack instead of four (namespace ports send a group as
// one segmentation send).
//
// Time: `advance(taiNs)` runs everything due up to that PTP time and says
// when something is next due; tests call it themselves. The engine threads
// (`startEngine`, up to kEngineThreads a card) share the send pipes
// between them, a pipe always on the same thread, so one busy stream does
// not hold back the others and a card's streams use more than one core. An
// engine sleeps until shortly before its next group is due and waits the
// last stretch on the clock: a sleeping thread wakes tens of microseconds
// late, more than a group's spacing.
//
// The class is spread over three files along its seams, each with the
// state it changes: st2110_media.cpp (registers and their decoding, ports
// and multicast membership, inspection and faults), st2110_send.cpp
// (engines, pacing, packetisers, the legs' fan-out; st2110_send_state.h)
// and st2110_receive.cpp (legs' filters, frame and audio assembly, the
// timeouts engine 0 runs for them, the card's receive buffer, write-back,
// a pipe taking a new stream; st2110_receive_state.h); the sequence
// window of the merge is a class of its own (st2022_7_merge.h). What the
// registers say reaches each side as a decoded copy of its own pipes'
// configuration (st2110_pipe_config.h), rebuilt when the registers change.
//
// Thread-safe. Register accesses come in under the function's mutex (lock
// order: function mutex, media mutex, send pipe locks in pipe order, the
// receive lock, one receive pipe's lock, IOMMU). Each video and audio send
// pipe has a lock of its own, which its engine holds while it sends and
// nothing else: four engine threads on one media lock waited for each
// other a fifth of their time. The receive side is the same: its
// configuration is under the receive lock (receiveMutex_), which what
// changes it takes alone and everything else shares, and each receive pipe
// has a lock of its own for its state, counters and DMA channel. A
// received datagram takes the receive lock shared and its pipe's lock: the
// ports' threads never wait for register access, the engines or the send
// pipes, nor (reading different streams) for each other. Datagrams are
// sent and delivered with no media lock held.

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sim/card/dma_channel.h"
#include "sim/card/iommu.h"
#include "sim/card/media_network.h"
#include "sim/card/pipe_registers.h"
#include "sim/card/st2110_pipe_config.h"
#include "sim/card/st2110_receive_state.h"
#include "sim/card/st2110_send_state.h"
#include "sim/card/writer_first_mutex.h"

namespace sim {

class PtpClock;

class St2110Media {
public:
    struct Hooks {
        // The IPv4 address of media port `leg` (0 or 1), or 0.
        std::function<std::uint32_t(unsigned leg)> portAddress;
        // Whether the HPS was asked to join `group` on port `leg`.
        std::function<bool(unsigned leg, std::uint32_t group)> joined;
        // The IPv4 TOS byte of media port `leg`; none gives 184.
        std::function<std::uint8_t(unsigned leg)> portTos;
        // A received ancillary-data packet for pipe `pipe`.
        std::function<void(unsigned pipe, bool secondLeg, const std::vector<std::uint8_t>& packet)> ancReceive;
    };

    St2110Media(Iommu& iommu, PtpClock& clock, std::string name);
    ~St2110Media();
    St2110Media(const St2110Media&) = delete;
    St2110Media& operator=(const St2110Media&) = delete;

    static bool owns(std::uint64_t barOffset);
    std::uint32_t read32(std::uint64_t offset);
    std::uint64_t read64(std::uint64_t offset);
    void write32(std::uint64_t offset, std::uint32_t value);
    void write64(std::uint64_t offset, std::uint64_t value);
    void reset();

    void setHooks(Hooks hooks);  // before the ports are attached
    // Both ports on `network` (the driver host's switch by default).
    void attach(MediaSwitch& network);
    // Both ports as sockets inside network namespace `netns`.
    bool attachNamespace(const std::string& netns, std::string* error);

    // Runs everything due at or before PTP time `taiNs`, or as much as
    // `maxBatches` batches of packets hold; the PTP time (ns) at which a
    // packet is next due (`taiNs` itself when the limit left some), or
    // kNothingDue.
    std::uint64_t advance(std::uint64_t taiNs, std::size_t maxBatches = SIZE_MAX);
    static constexpr std::uint64_t kNothingDue = ~0ULL;
    // Re-reads the ports' addresses and multicast joins.
    void refreshMembership();
    // `threads` engine threads (1 .. kEngineThreads).
    void startEngine(unsigned threads = kEngineThreads);
    void stopEngine();
    static constexpr unsigned kEngineThreads = 4;
    static constexpr unsigned kSendGroup = 4;
    // The time (ns) the engine threads spent running what was due, not
    // sleeping or waiting on the clock for the next group: their work.
    std::uint64_t engineWorkNs() const { return engineWorkNs_.load(); }
    // A send channel runs or delayed packets wait.
    bool active() const;

    // A datagram that reached port `leg`; datagrams that reached it, in
    // the order they came.
    void deliver(unsigned leg, const Datagram& datagram);
    void deliver(unsigned leg, std::span<const DatagramView> batch);
    // An ancillary-data packet the engine transmitted.
    void sendAnc(unsigned pipe, const std::vector<std::uint8_t>& packet);

    // --- inspection and faults (control tool, tests) --------------------
    struct LegCounters {
        std::uint64_t packets = 0;     // sent, or received and matched
        std::uint64_t lost = 0;        // receive: gaps in this leg's sequence
        std::uint64_t dropped = 0;     // send: dropped by a fault
    };
    struct PipeCounters {
        std::array<LegCounters, 2> legs{};
        std::uint64_t packets = 0;      // merged packets (receive), packets per leg set (send)
        std::uint64_t lost = 0;         // merged loss (receive)
        std::uint64_t duplicates = 0;   // second copies discarded (receive)
        std::uint64_t frames = 0;       // descriptors completed
        std::uint64_t noDesc = 0;       // frames with no descriptor (receive)
        std::uint64_t unsupported = 0;  // packets a JPEG XS pipe would have sent or taken
        std::uint64_t late = 0;         // send: descriptors that began sending late; receive: packets
                                        // that came after their place was given up
        std::uint64_t incomplete = 0;   // receive: frames written with packets missing on every leg
        std::uint64_t resyncs = 0;      // receive: sender restarts the merge followed
        std::uint64_t held = 0;         // receive: units that waited in the card's buffer for a descriptor
        std::uint64_t excess = 0;       // receive: packets dropped for carrying more than the pipe takes:
                                        // bytes past the host's buffer for their unit, an audio packet
                                        // larger than its format, a unit past the format's rate, a
                                        // ProRes piece out of order past the runs its unit keeps
    };
    PipeCounters counters(bool receive, Essence essence, unsigned pipe) const;

    struct LegFault {
        double dropPercent = 0;
        bool reorder = false;
        std::uint32_t delayUs = 0;
        bool duplicate = false;
    };
    void setLegFault(Essence essence, unsigned pipe, unsigned leg, const LegFault& fault);
    void setChannelFault(bool receive, bool audio, unsigned channel, std::optional<bool> stall,
                         std::optional<bool> writebacks, std::optional<bool> holdDry = std::nullopt);

    // The programmed values of one pipe and its legs, and its counters.
    std::string describe(bool receive, Essence essence, unsigned pipe) const;
    struct PipeView {
        bool receive = false;
        Essence essence = Essence::Video;
        unsigned pipe = 0;
        bool enabled = false;
        std::map<std::uint64_t, std::uint32_t> essenceRegisters;
        std::array<std::map<std::uint64_t, std::uint32_t>, 2> legRegisters;
        std::map<std::string, std::uint64_t> channel;  // DMA channel state (video/audio)
        PipeCounters counters;
        // Receive video: the units being assembled, and the bytes they keep
        // in the card's memory.
        std::size_t openUnits = 0;
        std::size_t openBytes = 0;
    };
    PipeView view(bool receive, Essence essence, unsigned pipe) const;
    // Pipes with anything programmed.
    std::vector<PipeView> pipes() const;

    const DmaChannel& channel(bool receive, bool audio, unsigned number) const;

    static constexpr unsigned kPipes = DmaChannel::kChannels;
    static constexpr std::uint32_t kPipeClockHz = 200000000;
    // UDP sockets the card holds at most with its ports in a network
    // namespace: a flow for each leg of every send pipe (video, audio,
    // ancillary), a destination port for each leg of every receive pipe,
    // and a port's probe while it opens.
    static constexpr std::size_t kNamespaceSockets = 2 * (2 * 3 * kPipes) + 2;

private:
    using LegConfig = media::LegConfig;
    using PipeConfig = media::PipeConfig;
    using Segment = media::Segment;
    using PacketPlan = media::PacketPlan;
    using Outgoing = media::Outgoing;
    using SendState = media::SendState;
    using OutBatch = media::OutBatch;
    using OpenUnit = media::OpenUnit;
    using Bytes = media::Bytes;
    using UnitBytes = media::UnitBytes;
    using HeldUnit = media::HeldUnit;
    using WriteOut = media::WriteOut;
    using WriteQueue = media::WriteQueue;
    using ReceiveState = media::ReceiveState;
    using WaitingAudio = media::WaitingAudio;

    static constexpr std::uint32_t kWindow = 4096;
    // Leg skew the merge waits for; ST 2022-7 receivers of the low-skew
    // class take 10 ms, and a loaded host may read one leg's socket late.
    static constexpr std::uint64_t kSkewWindowNs = 100'000'000;
    // A leg silent this long no longer holds frames back.
    static constexpr std::uint64_t kLegSilentNs = 1'000'000'000;
    // Units a video receive pipe keeps open at once (openUnitsMost): at
    // least kMinOpenUnits, at most kMaxOpenUnits.
    static constexpr std::size_t kMinOpenUnits = 4;
    static constexpr std::size_t kMaxOpenUnits = 16;
    // Staging buffers a receive pipe keeps for its next units, all made
    // when the pipe is programmed: as many as are open or on their way to
    // host memory at once at a lagging leg's skew, so that a stream
    // allocates none once it runs. (With four made ahead, a stream at 60 ms
    // of skew made the rest under the lock at a frame's first packet, and
    // a leg's socket overflowed in about one run in six.)
    static constexpr std::size_t kSpareStagings = 6;
    // Audio packets waiting for a gap: at most this many, and at most the
    // card's receive buffer (receiveBufferBytes) in bytes.
    static constexpr std::size_t kMaxPendingPackets = 4096;
    // An audio packet may carry this many times the samples of the pipe's
    // packet time (a sender of longer packets than the pipe's, or one that
    // fills its datagrams); a larger one is dropped.
    static constexpr std::size_t kAudioPacketMargin = 8;
    // A video pipe opens units (frames or fields, each written back to the
    // host) at up to twice its format's rate, and up to two seconds of that
    // at once, by the card's clock: a sender's timestamps are its own to
    // choose, and a flood of new ones would otherwise have a frame written
    // back for each packet.
    static constexpr double kUnitRateMargin = 2;
    static constexpr std::uint64_t kUnitBurstNs = 2'000'000'000;
    static constexpr std::uint64_t kReceiveBufferNs = 256'000'000;  // audio
    static constexpr std::size_t kReceiveBufferFrames = 4;          // video
    static constexpr std::size_t kBatch = 256;  // packets sent per lock hold
    static constexpr std::size_t kReadStretch = 64 * 1024;  // bytes of a send buffer read at once

    using Key = std::size_t;  // receive * 3 * kPipes + essence * kPipes + pipe
    static Key key(bool receive, Essence e, unsigned pipe)
    {
        return (receive ? 3 * kPipes : 0) + static_cast<unsigned>(e) * kPipes + pipe;
    }

    // A pipe's place in the arrays of its side.
    static std::size_t slot(Essence e, unsigned pipe) { return static_cast<unsigned>(e) * kPipes + pipe; }

    DmaChannel& channelFor(bool receive, Essence e, unsigned pipe);
    // Every send pipe's lock, taken in pipe order with mutex_ held: what the
    // engines read under a pipe's lock alone (the pipes' configuration, the
    // faults) changes only under all of them.
    class AllSendPipes {
    public:
        explicit AllSendPipes(St2110Media& media);
        ~AllSendPipes();
        AllSendPipes(const AllSendPipes&) = delete;
        AllSendPipes& operator=(const AllSendPipes&) = delete;

    private:
        St2110Media& media_;
    };
    // The locks that guard the channel and state of pipe `(receive, e,
    // pipe)`: a video or audio send pipe's own; for a receive pipe, the
    // receive lock shared and the pipe's own; none (an empty lock) for a
    // send ancillary pipe, which mutex_ alone guards.
    struct PipeLock {
        std::shared_lock<WriterFirstMutex> receiving;
        std::unique_lock<std::mutex> pipe;
        bool owns_lock() const { return pipe.owns_lock(); }
    };
    PipeLock lockPipe(bool receive, Essence e, unsigned pipe) const;
    // The receive pipe lock the datagrams of a batch take in turn, held from
    // one datagram to the next of the same pipe: a socket's batch, one
    // stream's, takes it once.
    class ReceivingPipe;
    // Brings essence register 0x50 of a pipe up to date; with mutex_ and
    // the pipe's lock held.
    void publishPacketCountLocked(bool receive, Essence e, unsigned pipe);
    // With mutex_ held; takes every send pipe's lock when there is
    // something to rebuild.
    void rebuildSendLocked();
    // With no media lock held: brings the receive side's configuration up
    // to date with the registers (taking mutex_, then receiveMutex_) when
    // they changed, and (`makeStagings`, never on a port's receiving
    // thread) makes the spare stagings pipes programmed anew want.
    void refreshReceive(bool makeStagings = true);
    void rebuildReceive();
    void makeSpareStagings();
    PipeConfig decode(bool receive, Essence e, unsigned pipe) const;
    void noteSendProgrammingLocked(const PipeRegisters::Location& at, std::uint32_t value);
    // The send side's "Locked" calls run with the pipe's lock held (mutex_
    // too, or not).
    void advanceSendLocked(PipeConfig& cfg, std::uint64_t now, OutBatch& out, std::uint64_t& next);
    // The time packet `packet` of the current descriptor is due.
    std::uint64_t packetDue(const PipeConfig& cfg, const SendState& st, const DmaChannel& ch,
                            std::uint32_t packet) const;
    // Runs what is due on engine `engine` of `engines`: its send pipes, and
    // on engine 0 the receive pipes' timeouts (runReceiveTimeouts) and
    // delayed packets.
    std::uint64_t advanceEngine(std::uint64_t now, std::size_t maxBatches, unsigned engine, unsigned engines);
    static unsigned engineOf(Key sendKey, unsigned engines);
    void noteProgrammedLocked(const PipeRegisters::Location& at, std::uint32_t before);
    void startUnitLocked(PipeConfig& cfg, SendState& st, DmaChannel& ch, std::uint64_t at);
    bool takeDescriptorLocked(PipeConfig& cfg, SendState& st, DmaChannel& ch);
    void buildPlan(const PipeConfig& cfg, SendState& st, unsigned lines);
    // False when the descriptor's buffer could not be read.
    bool emitVideoPacketLocked(PipeConfig& cfg, SendState& st, std::uint64_t due, OutBatch& out);
    // Reads the current descriptor's buffer up to byte `upTo` (a stretch
    // ahead of it); false when the buffer cannot be read.
    bool readAheadLocked(SendState& st, std::size_t upTo);
    void emitAudioPacketLocked(PipeConfig& cfg, SendState& st, std::uint64_t due, OutBatch& out);
    void emitLocked(PipeConfig& cfg, const std::vector<std::uint8_t>& rtp, std::uint64_t due, OutBatch& out);
    void finishDescriptorLocked(PipeConfig& cfg, SendState& st, DmaChannel& ch);
    void sendAll(const OutBatch& out);
    bool legMatches(const PipeConfig& cfg, unsigned leg, const DatagramView& d) const;
    // Packets a second the merge's window must hold at the pipe's rate;
    // `proresUnitBytes`: the most a ProRes unit brings (proresUnitBytes()).
    static double receivePacketRate(const PipeConfig& cfg, std::size_t proresUnitBytes = 0);
    // Units (frames, or fields) a second of a video pipe's format.
    static double unitsPerSecond(const PipeConfig& cfg);
    // The bytes of a ProRes unit the host's buffers take: one descriptor of
    // one or two buffers.
    static std::size_t proresUnitBytes(const DmaChannel& ch);
    // The largest audio packet payload the pipe's format allows.
    static std::size_t audioPacketLimit(const PipeConfig& cfg, const DmaChannel& ch);
    // Units a video pipe keeps open at once: those a leg lagging by the
    // skew window spans at the format's rate, and the one each leg is in.
    // Opening one more writes out the oldest as it is.
    static std::size_t openUnitsMost(const PipeConfig& cfg);
    // Whether a video pipe may open one more unit at `now`; takes it from
    // the pipe's credit.
    static bool admitUnitLocked(const PipeConfig& cfg, ReceiveState& st, std::uint64_t now);
    // With the pipe's lock held.
    PipeCounters countersLocked(Key k) const;
    bool carriesLocked(const PipeConfig& cfg, const ReceiveState& st, unsigned leg, std::uint64_t now) const;
    // The steady time up to which every leg that carries the stream has
    // delivered what reached its port: the skew window runs on it, so a
    // leg read late (its socket queue behind the other's) is waited for.
    std::uint64_t seenUpToLocked(const PipeConfig& cfg, const ReceiveState& st, std::uint64_t now) const;
    void queueAudioLocked(PipeConfig& cfg, ReceiveState& st, std::uint32_t seq, std::uint32_t ts,
                          const std::uint8_t* p, std::size_t n, std::uint64_t now);
    // Writes out the waiting audio packets that are due (all, with `all`).
    void releaseAudioLocked(PipeConfig& cfg, ReceiveState& st, std::uint64_t now, bool all = false);
    bool startWaitsLocked(const PipeConfig& cfg, const ReceiveState& st, std::uint64_t now) const;
    // The receive pipes' timeouts, with no media lock held: writes out the
    // frames and audio packets that waited for a leg past the skew window,
    // also when nothing more arrives.
    void runReceiveTimeouts();
    // The receive side's "Locked" calls run with receiveMutex_ held
    // shared and the pipe's lock, or receiveMutex_ alone.
    // One datagram of a batch, with receiveMutex_ shared; `holding` takes the
    // lock of the pipe it goes to. An ancillary packet is collected into
    // `anc` for `ancReceive`, which runs with no lock held.
    void deliverLocked(unsigned leg, const DatagramView& d, ReceivingPipe& holding,
                       std::vector<std::pair<unsigned, std::vector<std::uint8_t>>>& anc,
                       std::function<void(unsigned, bool, const std::vector<std::uint8_t>&)>& ancReceive);
    // The datagram for receive pipe `slot`, which matched it.
    void receiveLocked(unsigned leg, const DatagramView& d, std::size_t slot, ReceivingPipe& holding,
                       std::vector<std::pair<unsigned, std::vector<std::uint8_t>>>& anc,
                       std::function<void(unsigned, bool, const std::vector<std::uint8_t>&)>& ancReceive);
    // Receive pipe `slot` takes a new stream.
    void clearReceiveLocked(std::size_t slot);
    // Spare stagings a receive pipe programmed as `cfg` still wants.
    static std::size_t stagingsWanted(const PipeConfig& cfg, const ReceiveState& st);
    // Bytes of an uncompressed video unit (a frame, or a field) as it is
    // staged: 4:2:2 10-bit lines, 2.5 bytes a pixel.
    static std::size_t stagingBytes(const PipeConfig& cfg);
    // Marks the open frames leg `leg` has passed with a packet of timestamp `ts`.
    // `seq`: its number, where the merge gave it one of the current stream.
    // `ended`: a packet of the ended stream (it passes only that stream's units).
    static void noteLegLocked(ReceiveState& st, unsigned leg, std::uint32_t ts, bool marker, std::uint64_t now,
                              std::optional<std::uint32_t> seq, bool ended = false);
    // The open unit of timestamp `ts`, opened at `now` if need be; nothing
    // (counted) when the packet has no unit to go to.
    // `seq`: the packet's number, for a first copy of the current stream.
    // `ended`: of the ended stream (its units go before the current one's).
    OpenUnit* unitForLocked(PipeConfig& cfg, ReceiveState& st, std::uint32_t ts, std::uint64_t now,
                            std::optional<std::uint32_t> seq, bool ended = false);
    // A restart whose timestamps (audio: numbers) began anew ended stream
    // `was`: what is open of it waits for the legs that lag.
    void endStreamLocked(PipeConfig& cfg, ReceiveState& st, std::uint32_t was, std::uint64_t now);
    // The ended stream still waits for a leg that lags; once not, it is
    // forgotten (its units, its audio, go out with the next close).
    bool endedWaitsLocked(const PipeConfig& cfg, ReceiveState& st, std::uint64_t now) const;
    // A leg that carries the stream is not on the current one yet, and the
    // legs were seen up to before `until`.
    bool legBehindLocked(const PipeConfig& cfg, const ReceiveState& st, std::uint64_t now, std::uint64_t until) const;
    // Writes out the ended stream's audio that is due (all, with `all`);
    // true once none of it waits.
    bool releaseEndedAudioLocked(PipeConfig& cfg, ReceiveState& st, std::uint64_t now, bool all);
    // A unit went out: the last written of its stream.
    static void noteWrittenLocked(ReceiveState& st, const OpenUnit& unit);
    void receiveVideoLocked(PipeConfig& cfg, OpenUnit& unit, const std::uint8_t* p, std::size_t n);
    // Piece `seq` of `n` bytes of a ProRes unit (`marker`: its last); its
    // bytes kept up to `room` in all. False when the piece was not kept
    // whole (not at all, past the runs a unit keeps).
    static bool receiveProResLocked(OpenUnit& unit, std::uint32_t seq, bool marker, const std::uint8_t* p,
                                    std::size_t n, std::size_t room);
    // Lays a ProRes unit's pieces out in number order in its staging; the
    // pieces that came on no leg, as far as their numbers tell.
    static std::size_t layOutProResLocked(ReceiveState& st, OpenUnit& unit);
    // Writes `n` bytes at `at` of a unit written straight into host memory
    // into the buffer of its part.
    void writeDirectLocked(const PipeConfig& cfg, OpenUnit& unit, std::size_t at, const std::uint8_t* p,
                           std::size_t n);
    // A unit written straight into host memory goes back to being staged:
    // what arrived is read back, its descriptors go back to the FIFO.
    void stageLocked(const PipeConfig& cfg, ReceiveState& st, OpenUnit& unit);
    // Counts `length` bytes at `at` of the unit into its descriptors' fill.
    static void notePartLocked(OpenUnit& unit, std::size_t at, std::size_t length);
    void receiveAudioLocked(PipeConfig& cfg, ReceiveState& st, const std::uint8_t* p, std::size_t n);
    // Writes out the open units that are due (all, with `all`), oldest first.
    void closeUnitsLocked(PipeConfig& cfg, ReceiveState& st, std::uint64_t now, bool all = false);
    // `streamStopped`: no leg brings the stream any more.
    void completeUnitLocked(PipeConfig& cfg, ReceiveState& st, OpenUnit& unit, bool streamStopped = false);
    // `arrived`: the bytes the network brought (all by default).
    void writeReceivedLocked(PipeConfig& cfg, ReceiveState& st, DmaChannel& ch, UnitBytes bytes,
                             std::uint32_t timestamp, bool lost = false, std::size_t arrived = SIZE_MAX);
    // Takes a descriptor for the unit and queues its write-out; false when
    // the host has none queued. With `taken`, the unit's bytes are in that
    // descriptor's buffer already (of the channel's run `run`; `failed`
    // when a write into it was refused): only its record is queued.
    bool writeDescriptorLocked(PipeConfig& cfg, ReceiveState& st, DmaChannel& ch, const UnitBytes& bytes,
                               std::uint32_t timestamp, bool lost, std::size_t arrived,
                               const DmaChannel::Descriptor* taken = nullptr, std::uint64_t run = 0,
                               bool failed = false);
    // Called with no media lock held at the end of every call that may queue
    // a unit: the thread that queued units writes them out (a thread that
    // queued none returns at once: taking over another's frame would make
    // that thread, a port's, wait for it).
    void flushWrites();
    // Writes out everything queued now for receive channel `channel` (an
    // index into writeQueues_; every channel by default), on this thread;
    // returns once what was queued or in flight before the call is written
    // (a channel stopped meanwhile gets no record), as a DMA engine that is
    // stopped finishes the transfer it is in.
    void finishWrites(std::optional<unsigned> channel = std::nullopt);
    // Writes out one channel's queue, in its order.
    void writeOut(WriteQueue& queue);
    std::size_t receiveBufferBytes(const PipeConfig& cfg, const DmaChannel& ch) const;
    // Hands what waits in the card's buffer to the descriptors the host pushed.
    void drainHeldLocked(bool audio, unsigned pipe);
    void engineLoop(unsigned engine, unsigned engines);

    Iommu& iommu_;
    PtpClock& clock_;
    const std::string name_;

    // Registers, hooks and what only register access changes.
    mutable std::mutex mutex_;
    PipeRegisters regs_;
    std::array<std::unique_ptr<DmaChannel>, 4 * kPipes> channels_;  // [receive][audio][n]
    Hooks hooks_;

    // --- the send side (st2110_send.cpp) ---------------------------------
    // Video and audio send pipes (slots 0 .. 2 * kPipes - 1): each guards its
    // send_ entry, its DMA channel and its counters, which the pipe's engine
    // uses without mutex_.
    mutable std::array<std::mutex, 2 * kPipes> sendMutex_;
    std::atomic<bool> sendDirty_{true};  // set under mutex_; engines look without it
    // By slot; written under mutex_ and every send pipe's lock.
    std::array<PipeConfig, 3 * kPipes> sendConfigs_{};
    std::array<SendState, 3 * kPipes> send_{};
    std::array<PipeCounters, 3 * kPipes> sendCounters_{};
    std::map<std::pair<Key, unsigned>, LegFault> faults_;  // written as sendConfigs_ are
    mutable std::mutex delayedMutex_;  // guards delayed_; taken after any other
    std::deque<Outgoing> delayed_;
    // The send pipe that looks first in the next batch: the one after the
    // pipe that filled the last, so that a pipe far behind its time cannot
    // keep the others' due packets waiting behind its backlog.
    std::array<unsigned, kEngineThreads> sendTurn_{};  // per engine

    // --- the receive side (st2110_receive.cpp) ---------------------------
    // Guards everything below but receiveDirty_ and legStamped_: alone,
    // everything; shared, what only it changes (the configurations and
    // listening tables, the hooks), with the per-pipe state, counters,
    // write queue and DMA channel of a pipe under that pipe's lock, taken
    // after it. Taken after mutex_ and the send pipe locks, never before.
    mutable WriterFirstMutex receiveMutex_;
    mutable std::array<std::mutex, 3 * kPipes> receivePipeMutex_;  // by slot
    std::atomic<bool> receiveDirty_{true};  // set under mutex_; the receive side looks without it
    std::atomic<bool> stagingsDue_{false};  // a video pipe wants spare stagings made
    std::array<PipeConfig, 3 * kPipes> receiveConfigs_{};  // by slot
    // Per port and essence: the enabled receive pipes with that leg
    // enabled, in pipe order; what a datagram reaching the port is matched
    // against. Rebuilt with receiveConfigs_.
    std::array<std::array<std::vector<unsigned>, 3>, 2> listening_;
    std::array<ReceiveState, 3 * kPipes> receive_{};
    // What a receive pipe counts, kept across new streams. Each pipe's
    // counts have cache lines of their own: the threads that read a card's
    // streams each write the counts of their own pipes with every datagram,
    // and counts of two pipes on one line made the line cross between
    // their cores as often.
    struct alignas(64) ReceiveCounts {
        PipeCounters pipe;
        St2022_7Merge::Counters merge;
        // Essence register 0x50 (packets received) not yet in the register
        // file: the receive side has no access to it, a read brings it up
        // to date.
        std::optional<std::uint32_t> unpublished;
    };
    std::array<ReceiveCounts, 3 * kPipes> receiveCounts_{};
    std::function<void(unsigned, bool, const std::vector<std::uint8_t>&)> ancReceive_;
    // Per port: whether it says up to when it delivered what reached it
    // (namespace ports do; the switch delivers at once).
    std::array<std::atomic<bool>, 2> legStamped_{};
    // Written once: a line every receiving thread wrote with every
    // datagram would cross between their cores as often.
    void stampLeg(unsigned leg)
    {
        if (!legStamped_[leg].load(std::memory_order_relaxed)) {
            legStamped_[leg].store(true, std::memory_order_relaxed);
        }
    }
    // Receive channels, [audio][n]: a queue's index is its pipe's slot.
    std::array<WriteQueue, 2 * kPipes> writeQueues_;

    std::mutex randomMutex_;  // guards both generators; taken after any other
    std::mt19937_64 random_{0x5eed};  // faults: the same run each time
    std::mt19937 sequenceRandom_{std::random_device{}()};
    std::array<std::atomic<std::uint8_t>, 2> portDscp_{184 >> 2, 184 >> 2};

    std::mutex portsMutex_;  // guards ports_ replacement; sending takes it shared by copy
    std::mutex membershipMutex_;  // one refreshMembership at a time; taken before the others
    std::array<std::shared_ptr<MediaPort>, 2> ports_;

    std::mutex engineMutex_;
    std::condition_variable engineWake_;
    std::atomic<bool> engineOn_{false};  // written under engineMutex_
    std::vector<std::thread> engines_;
    std::atomic<std::uint64_t> engineWorkNs_{0};
};

}  // namespace sim
