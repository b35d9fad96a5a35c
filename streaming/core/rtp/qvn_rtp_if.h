#pragma once
// The per-packet backends under the software capsulations: a receive
// backend hands the de-packetiser single RTP packets of each network leg, a
// send backend takes the packets the packetiser built and transmits them at
// a unit's PTP time.
//
// Thread model: configuration (set_*, start, stop) on the stream's API
// thread while the capsulation is not registered with its scheduler; every
// per-packet operation on the capsulation's scheduler thread;
// player_unregister_cb (the qvn_player_unregister_cb base every backend
// has) on the thread that removes the player, and only wakes a wait.

#include <cstdint>
#include <functional>
#include <memory>

#include "streaming/core/api/qvn_api.h"
#include "streaming/core/sched/qvn_manager.h"

// One chunk of received packets of one leg. Packet i has its RTP header at
// hdr + i * header stride and its payload at payload + i * payload stride
// (strides from get_info).
struct qvn_rcv_comp {
    std::uint8_t* hdr = nullptr;
    std::uint8_t* payload = nullptr;
    std::uint32_t count = 0;
};

struct qvn_rcv_info {
    std::uint8_t* ring_base = nullptr;  // zero-copy mode only
    std::uint32_t ring_size = 0;        // bytes
    std::uint16_t hdr_stride = 0;
    std::uint16_t payload_stride = 0;
};

class qvn_rcv_if {
public:
    virtual ~qvn_rcv_if() = default;
    // `hdr_size`, `pkt_size`: bytes; `alloc`: the device buffer count;
    // `poll`: the scheduler thread is not pinned, so sleep_or_poll may wait.
    virtual void set_sys_conf(qvn_media_type_t media_type, const qvn_dev_conf_t* dev_conf, std::uint16_t hdr_size,
                              std::uint16_t pkt_size, std::uint32_t alloc, bool poll) = 0;
    virtual void set_dbg_conf(const qvn_dbg_conf_t* conf) = 0;
    // The records stay the stream's; the backend keeps the pointers.
    virtual void set_media_conf(const qvn_media_conf_t* conf) = 0;
    virtual std::int32_t set_ip_conf(const qvn_ip_conf_v1_t* conf) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    // True with `comp` filled when leg `leg` (0 primary, 1 secondary) has
    // packets; `comp` is untouched otherwise.
    virtual bool get_next_chunk(std::uint32_t leg, qvn_rcv_comp& comp) = 0;
    // Bytes of payload of packet `index` of the leg's chunk (0 none); the
    // packet is released by this call.
    virtual std::uint32_t get_payload_size(std::uint32_t leg, std::uint32_t index) = 0;
    virtual std::uint32_t get_hdr_size(std::uint32_t leg, std::uint32_t index) = 0;
    // Waits a short while (bounded) for packets.
    virtual void sleep_or_poll() = 0;
    virtual void get_info(qvn_rcv_info& info) = 0;
};

struct qvn_snd_info {
    std::uint8_t reserved[12] = {};
    std::uint16_t hdr_size = 0;
    std::uint16_t payload_size = 0;  // bytes of payload buffer per packet
};

class qvn_snd_if {
public:
    virtual ~qvn_snd_if() = default;
    // `capacity`: packets per chunk; `payload_stride`: payload buffer bytes
    // per packet; `hdr_size`: header bytes per packet.
    virtual void set_sys_conf(qvn_media_type_t media_type, const qvn_dev_conf_t* dev_conf, bool poll,
                              std::uint32_t alloc, std::uint32_t capacity, std::uint32_t value2, std::uint32_t value3,
                              std::uint16_t payload_stride, std::uint16_t value4, std::uint16_t hdr_size) = 0;
    virtual void set_media_conf(const qvn_media_conf_t* conf) = 0;
    virtual void set_ip_conf(const qvn_ip_conf_v1_t* conf) = 0;
    virtual std::int32_t start() = 0;
    virtual void stop() = 0;
    // 0 with the buffers given.
    virtual std::uint32_t get_next_chunk(std::uint8_t*& hdr, std::uint8_t*& payload) = 0;
    // 0 with the buffers for `count` packets given; `sizes` holds one whole
    // packet length (header + payload bytes) per packet.
    virtual std::uint32_t get_next_chunk_dynamic(std::uint32_t count, std::uint8_t*& hdr, std::uint8_t*& payload,
                                                 std::uint16_t*& sizes) = 0;
    // Sends the prepared packets at `time` (TAI ns, 0 none). 0 when
    // committed; otherwise try again later. `late` tells that the card
    // reported the send time as passed.
    virtual std::uint32_t commit_chunk(std::uint64_t time, std::uint64_t now, bool& late) = 0;
    virtual void debug_print(std::uint64_t now, bool on) = 0;
    virtual void get_info(qvn_snd_info& info) = 0;
    virtual void set_frame_field_size_for_jxsv(std::uint32_t value, int& out) = 0;
};

using qvn_rcv_factory = std::function<std::unique_ptr<qvn_rcv_if>()>;
using qvn_snd_factory = std::function<std::unique_ptr<qvn_snd_if>()>;

// The backends a capsulation makes when it was given none: the card's,
// which the card code registers when the library loads. Without a
// registered backend the capsulations refuse their configuration with
// 0xb1000f00. Thread-safe.
void qvn_set_default_rtp_backends(qvn_rcv_factory rcv, qvn_snd_factory snd);
std::unique_ptr<qvn_rcv_if> qvn_create_default_rcv();
std::unique_ptr<qvn_snd_if> qvn_create_default_snd();
