#pragma once
// The shared card device: what the receive and the send device of one FPGA
// pipe have in common. The template parameter is the interface the device
// implements (qvn_media_device_if_rx or qvn_media_device_if_tx); both
// instantiations are compiled once, in media_device_zir.cpp.
//
// A device owns its pipe's registers (n6k_st2110), its DMA channel
// (n6k_dma), its DMA buffers, its cross-process lock files and its share of
// the card ports' bandwidth. It finds its card record and HPS client in the
// plug-in's lists by its main interface's address when it is built.
//
// Lock files (in the card's lock directory D, card index C, PCI address B,
// X "-rx"/"-tx", lock word T "vid"/"aud"/"anc", pipe NN):
//   D/C:BX           direction lock, flock-held around every pipe programming
//   D/C:BXT-NN       pipe lock, held from configuration to destruction
//   D/C:BX-p-T-NN    first-port lock file, written and held while started
//   D/C:BX-s-T-NN    second-port lock file, the same
//
// The plug-in keeps track of the devices it built: when it closes while a
// device lives, it detaches the device first (the direction stops its DMA
// and threads, the device unregisters from the driver and lets go of its
// card), so the card's buffers are freed only once nothing writes them. A
// detached device fails every call with a logged message.
//
// Thread model: one streaming thread at a time; configuration, start, stop
// and detach are serialised by the operation mutex; the device lock guards
// what the direction's worker shares with the streaming thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "sdk/rest/hpsClient.h"
#include "streaming/core/system/system_macOS.h"
#include "streaming/core/util/qvn_util_flock.h"
#include "streaming/zir/device/zir_port_claim.h"
#include "streaming/zir/fpga/n6k_dma.h"
#include "streaming/zir/fpga/n6k_st2110.h"
#include "streaming/zir/plugin/media_device_zir_macOS.h"
#include "streaming/zir/plugin/qvn_media_device.h"

// The plug-in's handle on a device it built (see the plug-in's close).
class zir_attached_device {
public:
    virtual ~zir_attached_device() = default;
    // Stops the device's streaming for good and lets go of the card.
    virtual void detach() = 0;
    // True once detached: such a device is never used again.
    virtual bool detached() const = 0;
    // True once the card's driver host has gone: the device can do nothing
    // more, and a device built after the host is back takes its place.
    virtual bool driver_lost() = 0;
};

template <class IF>
class media_device_zir : public IF, public zir_attached_device {
public:
    static constexpr double c_max_port_bandwidth = 1e11;  // bits per second
    static constexpr std::uint32_t c_default_pipe_clock = 200000000;  // Hz

    // Takes ownership of both records; either may be null.
    media_device_zir(qvn_net_device* primary, qvn_net_device* secondary, bool receive);
    ~media_device_zir() override;
    media_device_zir(const media_device_zir&) = delete;
    media_device_zir& operator=(const media_device_zir&) = delete;

    // The shared configuration procedure: checks, pipe claim, lock files,
    // pipe, DMA channel or ancillary pipe, driver registration.
    bool init_media_config(const qvn_media_config* config) override;
    bool ip_config(const qvn_ip_config* config) override;
    // Each direction overrides these; the template's only refuse.
    bool start() override;
    bool stop() override;
    std::string name() override;
    std::int32_t numa_node() override;
    std::uint32_t ipv4addr(std::int8_t index) override;
    bool bind_node() override { return true; }
    void unbind_node() override {}
    bool bind_isolcpu(std::int16_t) override { return true; }
    bool alloc_device_buffers(std::int8_t depth, qvn_media_buffer_map& buffers) override;
    std::uint64_t tai() override;
    void log_trace_on(bool on) override;

    // 0: `dev` takes its HPS interface name and MAC; 0 also without HPS
    // client (unchanged); -1 for null or an address the HPS does not have.
    std::int32_t config_netinfo_FromHPS(qvn_net_device* dev);
    // Claims this device's share of the enabled ports (bandwidth and
    // settings against the other live devices' port lock files), then
    // writes and holds its own port lock files. Call under the direction
    // lock.
    bool use_if_resource();
    void release_if_resource();

    void detach() final;
    bool detached() const final { return detached_.load(); }
    // Asks the card's driver client (never blocks); the first loss seen is
    // logged with the driver's and the device's name. Stays true.
    bool driver_lost() final;

    // Read-only views for the owner and for tests.
    bool swapped() const { return swapped_; }
    bool per_packet() const { return per_packet_; }
    double period_ms() const { return period_; }
    double rtp_ticks() const { return rtp_ticks_; }
    double bandwidth() const { return bandwidth_; }
    std::uint64_t buffer_bytes() const { return buffer_bytes_; }
    std::uint8_t divisor() const { return divisor_; }
    std::uint8_t interlaced() const { return interlaced_; }
    std::uint8_t prores_streams() const { return prores_; }
    std::int16_t pipe_index() const { return pipe_index_; }
    const qvn_media_config& media_config() const { return media_; }
    const qvn_ip_config& ip_configuration() const { return ip_; }
    const std::string& port_lock_path(int port) const { return port_path_[port & 1]; }
    const std::string& direction_lock_path() const { return direction_path_; }

protected:
    // The primary interface when present, else the secondary: computed on
    // each use, since configuration may drop an interface record.
    qvn_net_device* main_interface() const;
    // Debug lines are written when this device's or the plug-in's trace
    // flag is on.
    bool trace() const;
    // False (logging "[..] <tag>::<function>[name](): detached") once the
    // device was detached.
    bool attached(const char* tag, const char* function) const;
    // The direction's part of a detach: stop DMA and threads, as stop does.
    // Runs with the operation mutex held.
    virtual void detach_direction() {}
    // Every concrete direction calls this first in its destructor, so that
    // the plug-in never detaches a half-destroyed device.
    void leave_plugin();
    // Frees the buffer and writeback ids and unregisters from the driver;
    // runs once (at detach or destruction).
    void release_card_resources();
    // A packet the ancillary-data engine received for this pipe: hands its
    // address to the packet callback.
    bool anc_packet(std::uint8_t iface, std::uint16_t index);

    std::shared_ptr<int> alive_;
    std::shared_ptr<hpsClient> hps_;
    std::shared_ptr<media_device_zir_macOS> card_;
    // The card's driver client, kept from construction to destruction so
    // that the workers may ask it about the host while a detach lets go of
    // the card.
    std::shared_ptr<zirDriverClient> driver_;
    std::atomic<bool> driver_lost_{false};
    std::unique_ptr<qvn_net_device> primary_;
    std::unique_ptr<qvn_net_device> secondary_;
    bool swapped_ = false;
    bool receive_ = false;
    qvn_media_config media_{};
    qvn_ip_config ip_{};
    std::string name_;
    std::unique_ptr<fd_member> direction_lock_;
    std::unique_ptr<flock_member> pipe_lock_;
    std::unique_ptr<fd_member> port_lock_[2];
    bool port_held_[2] = {false, false};  // flock held on port_lock_[i] while started
    qvn_media_buffer_map buffers_;
    bool per_packet_ = false;
    std::uint64_t buffer_count_ = 0;
    double period_ = 0;
    double rtp_ticks_ = 0;
    double max_bandwidth_ = c_max_port_bandwidth;
    double bandwidth_ = 0;
    std::uint8_t interlaced_ = 0;
    std::uint8_t divisor_ = 1;
    std::uint8_t prores_ = 0;
    std::unique_ptr<n6k_dma> dma_;
    std::unique_ptr<n6k_st2110> pipe_;
    bool trace_ = false;
    std::mutex lock_;  // the device lock
    bool stopping_ = false;
    bool started_ = false;

    // Kept beyond the record's fields.
    bool audio_ = false;
    std::uint64_t buffer_bytes_ = 0;
    std::int16_t pipe_index_ = -1;
    std::int16_t essence_index_ = -1;
    bool registered_ = false;  // with the driver's stream counts
    bool card_released_ = false;
    std::string direction_path_;
    std::string port_path_[2];
    std::recursive_mutex op_mutex_;  // configuration, start, stop, detach
    std::atomic<bool> detached_{false};
    bool in_plugin_ = false;
};

extern template class media_device_zir<qvn_media_device_if_rx>;
extern template class media_device_zir<qvn_media_device_if_tx>;

// Registry of the plug-in's live devices (media_device_zir.cpp).
void zir_register_device(zir_attached_device* device);
void zir_unregister_device(zir_attached_device* device);
// Detaches every live device; the plug-in's close calls this before it
// frees the cards' buffers.
void zir_detach_all_devices();

// The send device's maker, defined with the send device; null until then.
qvn_media_device_if* new_media_device_zir_tx(qvn_net_device* primary, qvn_net_device* secondary);
