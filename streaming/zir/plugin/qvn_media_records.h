#pragma once
// The card media device's own configuration records, made from the public
// stream records by the IP-configuration functions and read by the pipe
// programming.
//
// Plain values, copied by value; addresses are IPv4 in host byte order.

#include <cstdint>

#include "streaming/core/api/qvn_api.h"

// The network part of an audio stream's media configuration. The first
// value is the packet time in microseconds: 125 asks for 125-microsecond
// packets, any other value for 1-millisecond packets.
typedef qvn_audio_caps_t qvn_audio_rtp_caps_v1_t;

struct qvn_media_config {
    std::uint32_t media_type = 0; // 0 video, 1 audio, 2 ancillary data
    union params_t {
        qvn_video_rtp_caps_v1_t video;
        qvn_audio_rtp_caps_v1_t audio;
        qvn_frame_rate_t anc_frame_rate;
        std::uint8_t raw[32];
    } params{};
    std::uint8_t nonblocking = 0;
    // Video: DMA chunks per frame (per field when interlaced). Audio, in the
    // same place: milliseconds of audio per buffer, 0 the default.
    union divisor_t {
        std::int8_t divisor;
        std::int16_t chunk;
    } split{};
    std::int8_t depth = 0; // DMA buffers of a receive device; 0 on send
};
static_assert(sizeof(qvn_media_config::params_t) == 32, "media parameters are 32 bytes");

struct qvn_ip_config {
    std::uint8_t enabled[2] = {0, 0};   // primary, secondary
    std::uint32_t dst_addr[2] = {0, 0}; // receive: the multicast group
    std::uint16_t dst_port[2] = {0, 0};
    std::uint16_t src_port[2] = {0, 0};
    std::uint8_t payload_type = 0;
    std::uint32_t src_addr[2] = {0, 0}; // receive: the source-specific sender
    std::uint32_t playout_delay_us = 0;
    std::uint8_t flags = 0; // receive: nonzero when the playout delay applies
    // Destination MAC of a unicast send leg (a multicast destination takes
    // its group MAC instead); all zero when not known.
    std::uint8_t dst_mac[2][6] = {};
};
