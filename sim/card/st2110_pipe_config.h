#pragma once
// What the media side reads out of a pipe's registers (pipe_registers.h):
// one decoded configuration per pipe, which the send and the receive side
// each keep a copy of for their own pipes.

#include <array>
#include <cstdint>

#include "sim/card/pipe_registers.h"

namespace sim::media {

struct LegConfig {
    bool enabled = false;
    std::uint32_t srcIp = 0, dstIp = 0;
    std::uint16_t srcPort = 0, dstPort = 0;
    std::uint16_t vlan = 0xFFFF;
    std::uint8_t ttl = 64;
    std::uint8_t payloadType = 0;
    std::uint32_t match = 0;  // receive: bits 1-6
    bool operator==(const LegConfig&) const = default;
};
struct PipeConfig {
    bool enabled = false;
    Essence essence = Essence::Video;
    unsigned pipe = 0;
    std::array<LegConfig, 2> legs{};
    std::uint8_t payloadType = 0;
    std::uint32_t ssrc = 0;
    // video
    unsigned width = 0, height = 0;
    bool interlaced = false;
    bool prores = false, jpegxs = false;
    bool lineAligned = true;
    unsigned payload = 0;
    std::uint64_t rateNum = 0, rateDen = 1;  // units (frames or fields) per second
    std::uint32_t trOffsetTicks = 0;
    std::uint32_t packetIntervalTicks = 0;  // 0: spread over the frame
    unsigned receiveRate = 0;  // receive: control bits 16-23, units per second (truncated)
    // audio
    unsigned channels = 0;
    bool shortPackets = false;  // 125 us
    unsigned bytesPerSample = 3;
    bool operator==(const PipeConfig&) const = default;
};

}  // namespace sim::media
