#pragma once
// The element of a received ancillary-data unit in the receive FIFO: the
// de-packetiser fills it, the stream reads it. Each entry points at one
// RFC 8331 packet (at its Length field) that the de-packetiser keeps; an
// entry's length is that Length field, never more than the bytes kept
// behind it minus the 6 header bytes.

#include <cstdint>

#include "streaming/core/api/qvn_anc_api.h"

inline constexpr std::uint32_t kAncRxMaxPackets = 33;
// Bytes of the RFC 8331 payload kept per packet, from its Length field on.
inline constexpr std::uint32_t kAncRxPayloadBytes = 514;
// Length, ANC_Count, F and reserved bits ahead of the ANC data.
inline constexpr std::uint32_t kAncPayloadHeader = 6;

struct anc_rx_slot {
    std::uint8_t count;
    std::uint16_t* lengths;          // kAncRxMaxPackets entries
    qvn_media_anc_unit_t* entries;   // kAncRxMaxPackets entries
};
static_assert(sizeof(anc_rx_slot) == 24, "the receive element is 24 bytes");
static_assert(sizeof(qvn_media_anc_unit_t) == 16, "a packet entry is 16 bytes");
