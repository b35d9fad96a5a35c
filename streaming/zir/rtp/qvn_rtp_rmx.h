#pragma once
// Per-packet backends that move nothing: qvn_snd_rmx and qvn_rcv_rmx fill
// the send and receive backend interfaces for applications that link
// against them, and nothing in this library creates them. The sender never
// hands out packet buffers and never commits (result 2, "try again later",
// so a packetiser over it keeps its unit and waits); the receiver never has
// a packet. Neither keeps state, so every operation is safe on any thread.
// Their operations are defined in the library, which exports them.
//
// qvn_segfalt_init is kept for the same applications and does nothing.

#include <cstdint>

#include "streaming/core/rtp/qvn_rtp_if.h"

class qvn_snd_rmx : public qvn_snd_if, public qvn_player_unregister_cb {
public:
    // What get_next_chunk, get_next_chunk_dynamic and commit_chunk answer:
    // no buffers now, nothing sent.
    static constexpr std::uint32_t kNothing = 2;

    qvn_snd_rmx();
    ~qvn_snd_rmx() override;

    void set_sys_conf(qvn_media_type_t media_type, const qvn_dev_conf_t* dev_conf, bool poll, std::uint32_t alloc,
                      std::uint32_t capacity, std::uint32_t value2, std::uint32_t value3, std::uint16_t payload_stride,
                      std::uint16_t value4, std::uint16_t hdr_size) override;
    void set_media_conf(const qvn_media_conf_t* conf) override;
    void set_ip_conf(const qvn_ip_conf_v1_t* conf) override;
    // 0.
    std::int32_t start() override;
    void stop() override;
    // kNothing; the out-arguments are left as they are.
    std::uint32_t get_next_chunk(std::uint8_t*& hdr, std::uint8_t*& payload) override;
    std::uint32_t get_next_chunk_dynamic(std::uint32_t count, std::uint8_t*& hdr, std::uint8_t*& payload,
                                         std::uint16_t*& sizes) override;
    std::uint32_t commit_chunk(std::uint64_t time, std::uint64_t now, bool& late) override;
    void debug_print(std::uint64_t now, bool on) override;
    // Leaves `info` as it is.
    void get_info(qvn_snd_info& info) override;
    // Leaves `out` as it is.
    void set_frame_field_size_for_jxsv(std::uint32_t value, int& out) override;
    void player_unregister_cb() override;
};

class qvn_rcv_rmx : public qvn_rcv_if, public qvn_player_unregister_cb {
public:
    qvn_rcv_rmx();
    ~qvn_rcv_rmx() override;

    void set_sys_conf(qvn_media_type_t media_type, const qvn_dev_conf_t* dev_conf, std::uint16_t hdr_size,
                      std::uint16_t pkt_size, std::uint32_t alloc, bool poll) override;
    void set_dbg_conf(const qvn_dbg_conf_t* conf) override;
    void set_media_conf(const qvn_media_conf_t* conf) override;
    // 0.
    std::int32_t set_ip_conf(const qvn_ip_conf_v1_t* conf) override;
    void start() override;
    void stop() override;
    // False, `comp` left as it is: never a packet.
    bool get_next_chunk(std::uint32_t leg, qvn_rcv_comp& comp) override;
    // 0.
    std::uint32_t get_payload_size(std::uint32_t leg, std::uint32_t index) override;
    // 0.
    std::uint32_t get_hdr_size(std::uint32_t leg, std::uint32_t index) override;
    // Returns at once: there is nothing to wait for.
    void sleep_or_poll() override;
    // Leaves `info` as it is.
    void get_info(qvn_rcv_info& info) override;
    void player_unregister_cb() override;
};

// Returns at once.
void qvn_segfalt_init();
