#pragma once
// The platform system layer: the library frame's door to the card plug-in
// (open, close, the TAI clock function) and the process-wide system object
// that turns a stream's two IPv4 legs into interface records and asks the
// plug-in for a card media device.
//
// Thread model: the free functions follow the library's open and close (one
// thread); the system object keeps no state that changes after construction
// and may be used from any thread. The trace flags are plain booleans,
// written rarely and read without a lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "streaming/core/api/qvn_api.h"

class qvn_media_device_if;  // a card media device (built by the plug-in)
struct qvn_media_config;     // a device's media configuration

// One network interface (one leg of a stream).
struct qvn_net_device {
    std::uint32_t address = 0;     // IPv4, host order
    std::uint8_t mac[6] = {};
    std::int16_t numa_node = 0;
    std::string name = "maceth0";  // the HPS interface name once known
    std::string second;            // not used on this platform
    std::string device_name = "maceth";
    std::string system_dir;        // where clock-frequency files are looked for
    std::uint16_t nic_kind = 2;    // 2: the card
    std::uint8_t secondary = 0;    // 1 for the secondary leg
    std::int16_t vlan_id = -1;     // -1: no VLAN
};

class qvn_system_if {
public:
    virtual ~qvn_system_if() = default;
    virtual std::unique_ptr<qvn_media_device_if> create_media_device_rx(std::uint32_t primary,
                                                                        std::uint32_t secondary,
                                                                        bool allow_secondary,
                                                                        qvn_media_config* config) = 0;
    virtual std::unique_ptr<qvn_media_device_if> create_media_device_tx(std::uint32_t primary,
                                                                        std::uint32_t secondary,
                                                                        bool allow_secondary,
                                                                        qvn_media_config* config) = 0;
    virtual void log_trace_on(bool on) = 0;
    virtual void log_trace_on(std::string module, bool on) = 0;
    virtual void* cmallocator_new(std::int16_t node) = 0;
    virtual bool bind_node(std::int16_t node, void** context) = 0;
    virtual void unbind_node(void* context) = 0;
    virtual void do_binding_node(std::int16_t node, std::function<void()> work) = 0;
    virtual bool bind_isolcpu(std::int16_t a, std::int16_t b) = 0;
    virtual std::string lock_root() = 0;
};

class system_macOS : public qvn_system_if {
public:
    system_macOS() = default;

    std::unique_ptr<qvn_media_device_if> create_media_device_rx(std::uint32_t primary, std::uint32_t secondary,
                                                                bool allow_secondary,
                                                                qvn_media_config* config) override;
    std::unique_ptr<qvn_media_device_if> create_media_device_tx(std::uint32_t primary, std::uint32_t secondary,
                                                                bool allow_secondary,
                                                                qvn_media_config* config) override;
    // An address of 0 means the leg is not used.
    std::unique_ptr<qvn_media_device_if> create_media_device(std::uint32_t primary, std::uint32_t secondary,
                                                             bool allow_secondary, bool receive,
                                                             qvn_media_config* config);
    // Owned by the caller; secondary flag 0.
    qvn_net_device* qvn_net_device_factory(std::uint32_t address);

    void log_trace_on(bool on) override;
    // Switches trace flags by module word: "all" (as a prefix) every flag;
    // otherwise each of "system_macOS", "flock", "fopen", "zir" found in
    // `module`. Returns nothing; a name without a module word is logged.
    void log_trace_on(std::string module, bool on) override;
    void* cmallocator_new(std::int16_t) override { return nullptr; }
    bool bind_node(std::int16_t, void**) override { return true; }
    void unbind_node(void*) override {}
    void do_binding_node(std::int16_t, std::function<void()>) override {}
    bool bind_isolcpu(std::int16_t, std::int16_t) override { return true; }
    std::string lock_root() override;

private:
    const std::string lock_root_;
};

// The layer's trace flag.
extern bool g_log_trace_on;

// 0 on success, -1 when the cards cannot be opened.
std::int32_t open_system_macOS();
// Always 0.
std::int32_t close_system_macOS();
using qvn_epoch_func_t = std::uint64_t (*)(void*);
qvn_epoch_func_t get_epoch_func_system_macOS();

// ---- The card plug-in (implemented with the card backend) -----------------------

std::int32_t plugin_open_device(std::string text);
std::int32_t plugin_close_device();
void plugin_log_trace_on_zir(bool on);
qvn_epoch_func_t plugin_get_epoch_func_ptr();
// Takes ownership of both records (either may be null); null when no device
// was made.
qvn_media_device_if* plugin_new_media_device_zir(qvn_net_device* primary, qvn_net_device* secondary,
                                                 qvn_io_type_t io, qvn_media_config* config);
// 0 with `out` (a qvn_ptp_sm_t) filled from the first HPS client; -1 when
// none is available.
std::int32_t get_ptp_sm_fromHPS(void* out);
