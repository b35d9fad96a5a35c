#pragma once
// The card's per-packet backends of the software capsulations: qvn_rcv_zir
// hands the de-packetiser one received packet per network port as the
// receive media device delivers it through its packet callback; qvn_snd_zir
// copies each packet the packetiser built into a packet buffer of the send
// media device and queues it for its send time.
//
// Ancillary data (media type 2) is the only media type they take.
//
// Each leg sends with its own payload type: when both legs are enabled with
// different types, the send backend opens one device per leg (each with the
// other leg disabled) and writes each leg's type into that leg's copy of
// the packet. With equal types, or one leg, one device sends both. On the
// receive side such legs are opened without the card's type match, and
// the de-packetiser checks each leg against its own type.
//
// Thread model: configuration, start and stop on the stream's thread; the
// receive callback on the ANC engine's callback thread; the per-packet
// operations on the capsulation's scheduler thread; player_unregister_cb on
// the unregistering thread. The receive state is shared with the callback
// through a shared pointer the callback holds weakly, so a callback that
// runs after the backend is gone drops its packet and touches nothing.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "streaming/core/rtp/qvn_rtp_if.h"
#include "streaming/zir/plugin/qvn_media_device.h"

// Opens (or keeps) the media device of one IP configuration: on the card,
// the plug-in's IP-configuration functions (qvn_rtp_zir_card.cpp). Without
// one, set_ip_conf refuses with 0xb1000f00.
using qvn_rx_device_opener =
    std::function<void(std::uint32_t buffer_count, const qvn_dev_conf_t*, const qvn_media_conf_t*,
                       const qvn_ip_conf_v1_t*, std::unique_ptr<qvn_media_device_if>&, qvn_media_device_if_rx*&)>;
using qvn_tx_device_opener =
    std::function<void(std::uint32_t buffer_count, const qvn_dev_conf_t*, const qvn_media_conf_t*,
                       const qvn_ip_conf_v1_t*, std::unique_ptr<qvn_media_device_if>&, qvn_media_device_if_tx*&)>;

class qvn_rcv_zir : public qvn_rcv_if, public qvn_player_unregister_cb {
public:
    explicit qvn_rcv_zir(qvn_rx_device_opener opener = {});
    ~qvn_rcv_zir() override;
    qvn_rcv_zir(const qvn_rcv_zir&) = delete;
    qvn_rcv_zir& operator=(const qvn_rcv_zir&) = delete;

    void set_sys_conf(qvn_media_type_t media_type, const qvn_dev_conf_t* dev_conf, std::uint16_t hdr_size,
                      std::uint16_t pkt_size, std::uint32_t alloc, bool poll) override;
    void set_dbg_conf(const qvn_dbg_conf_t*) override {}
    void set_media_conf(const qvn_media_conf_t* conf) override { media_conf_ = conf; }
    std::int32_t set_ip_conf(const qvn_ip_conf_v1_t* conf) override;
    void start() override;
    void stop() override;
    bool get_next_chunk(std::uint32_t port, qvn_rcv_comp& comp) override;
    std::uint32_t get_payload_size(std::uint32_t port, std::uint32_t index) override;
    std::uint32_t get_hdr_size(std::uint32_t, std::uint32_t) override;
    void sleep_or_poll() override;
    void get_info(qvn_rcv_info& info) override { info = {}; }
    void player_unregister_cb() override;

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        bool unregistered = false;                         // guarded by mutex
        std::array<bool, 2> running{};                     // guarded by mutex
        std::array<const std::uint8_t*, 2> held{};         // guarded by mutex
    };

    qvn_rx_device_opener opener_;
    const qvn_dev_conf_t* dev_conf_ = nullptr;
    const qvn_media_conf_t* media_conf_ = nullptr;
    const qvn_ip_conf_v1_t* ip_conf_ = nullptr;
    qvn_ip_conf_v1_t device_conf_{};  // what the device is opened with
    std::uint32_t buffer_count_ = 0;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::unique_ptr<qvn_media_device_if> device_;
    qvn_media_device_if_rx* rx_ = nullptr;
};

class qvn_snd_zir : public qvn_snd_if, public qvn_player_unregister_cb {
public:
    explicit qvn_snd_zir(qvn_tx_device_opener opener = {});
    ~qvn_snd_zir() override;
    qvn_snd_zir(const qvn_snd_zir&) = delete;
    qvn_snd_zir& operator=(const qvn_snd_zir&) = delete;

    void set_sys_conf(qvn_media_type_t media_type, const qvn_dev_conf_t* dev_conf, bool poll, std::uint32_t alloc,
                      std::uint32_t capacity, std::uint32_t value2, std::uint32_t value3, std::uint16_t payload_stride,
                      std::uint16_t value4, std::uint16_t hdr_size) override;
    void set_media_conf(const qvn_media_conf_t* conf) override { media_conf_ = conf; }
    void set_ip_conf(const qvn_ip_conf_v1_t* conf) override;
    std::int32_t start() override;
    void stop() override;
    std::uint32_t get_next_chunk(std::uint8_t*&, std::uint8_t*&) override;
    std::uint32_t get_next_chunk_dynamic(std::uint32_t count, std::uint8_t*& hdr, std::uint8_t*& payload,
                                         std::uint16_t*& sizes) override;
    std::uint32_t commit_chunk(std::uint64_t time, std::uint64_t now, bool& late) override;
    void debug_print(std::uint64_t, bool) override {}
    void get_info(qvn_snd_info& info) override;
    void set_frame_field_size_for_jxsv(std::uint32_t, int&) override;
    void player_unregister_cb() override { unregistered_.store(true); }

    // For tests: the devices in use (one, or one per leg).
    std::size_t device_count() const;

private:
    struct Leg {
        qvn_ip_conf_v1_t conf{};
        std::unique_ptr<qvn_media_device_if> device;
        qvn_media_device_if_tx* tx = nullptr;
        std::int16_t payload_type = -1;  // -1: the packet's own
    };

    qvn_tx_device_opener opener_;
    const qvn_dev_conf_t* dev_conf_ = nullptr;
    const qvn_media_conf_t* media_conf_ = nullptr;
    const qvn_ip_conf_v1_t* ip_conf_ = nullptr;
    std::uint32_t buffer_count_ = 0;
    std::atomic<bool> unregistered_{false};
    std::uint32_t hdr_size_ = 0;
    std::uint32_t stride_ = 0;
    std::uint32_t capacity_ = 0;
    std::uint32_t chunk_count_ = 0;
    std::vector<std::uint8_t> headers_;
    std::vector<std::uint8_t> payloads_;
    std::vector<std::uint16_t> lengths_;
    std::array<Leg, 2> legs_;
};
