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

// One DMA buffer as the streaming core sees it.
struct qvn_media_buffer {
    std::uint64_t host_addr = 0; // this process's mapping of the buffer
    std::uint64_t dev_addr = 0;  // the address the DMA descriptors take
    // Buffer map: the element size the driver allocated. Received buffer:
    // the expected byte count. Send: the byte count of buffer 0.
    std::uint32_t size = 0;
    // Buffer map: the DMA channel's chunk size. Received buffer: the byte
    // count received.
    std::uint32_t data_size = 0;
    std::uint64_t send_time = 0; // send: presentation time, TAI ns; 0 none
    std::uint32_t timestamp = 0; // RTP timestamp of the frame
    std::uint32_t status = 0;    // receive: kQvnRxStatus*; send: kQvnTxStatus*
    // Second buffer of a two-stream ProRes send.
    std::uint64_t dev_addr1 = 0;
    std::uint32_t size1 = 0;
};

// One entry of a receive device's completion queue.
struct qvn_media_buffer_info {
    std::uint32_t timestamp = 0;
    std::uint32_t status = 0;
    std::uint32_t expected = 0; // bytes
    std::uint32_t received = 0; // bytes
};

// Status of a received buffer: one of the first five values, plus flags.
inline constexpr std::uint32_t kQvnRxStatusGood = 0x0;
inline constexpr std::uint32_t kQvnRxStatusLost = 0x1;         // the stream was lost
inline constexpr std::uint32_t kQvnRxStatusNoLength = 0x2;     // byte counts not valid
inline constexpr std::uint32_t kQvnRxStatusTooLong = 0x4;      // frame longer than the buffer
inline constexpr std::uint32_t kQvnRxStatusShort = 0x8;        // a byte count differs
inline constexpr std::uint32_t kQvnRxStatusBehind = 0x20;      // the ring held every buffer
inline constexpr std::uint32_t kQvnRxStatusOverrun = 0x30;     // the ring held more
inline constexpr std::uint32_t kQvnRxStatusFirst = 0x100;      // first after start
inline constexpr std::uint32_t kQvnRxStatusRestarted = 0x200;  // first after a DMA restart
inline constexpr std::uint32_t kQvnRxStatusRestart = 0x400;    // a DMA restart follows
// Set by put_buf on the record given back: the card had begun to write the
// buffer again before the reader was done with it.
inline constexpr std::uint32_t kQvnRxStatusOverwritten = 0x800;
// The buffer's data cannot be trusted as a whole frame.
inline constexpr std::uint32_t kQvnRxStatusBadMask = 0x0000083Fu;

// Status of a sent buffer (flags).
inline constexpr std::uint32_t kQvnTxStatusNotSent = 0x1;
inline constexpr std::uint32_t kQvnTxStatusFlushedAfterError = 0x2;
// With kQvnTxStatusNotSent: returned by the device's clean-up after it had
// been queued (without it, kQvnTxStatusNotSent alone means skipped when queued).
inline constexpr std::uint32_t kQvnTxStatusFlushed = 0x4;
inline constexpr std::uint32_t kQvnTxStatusFirstStart = 0x100;
inline constexpr std::uint32_t kQvnTxStatusRestart = 0x200;
