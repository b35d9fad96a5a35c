#pragma once
// zirDriverClient: the user-space handle of one PCI function of one card.
//
// One connection (user client) to the function's driver service, the
// function's boot and device configuration as the driver reports them, its
// register access, DMA buffers, memory mappings and interrupt thread.
// Clients come into being only through `enumerateDevices` and live in
// `std::shared_ptr`, shared by everything in a process that talks to the
// same function.
//
// Two builds of the same sources: the SDK build (`zir_driver_client`, linked
// into zirCore) and the map-token build (`zir_driver_client_maptoken`,
// ZIR_DRIVER_CLIENT_MAP_TOKEN=1, for the boot and control programs and the
// pass-through program). They differ only in the memory type a mapping
// passes (0, or a per-memory token) and in the token table. The two builds
// live in different inline namespaces, so that a program can never link one
// build's objects against the other's header by mistake.
//
// Registers of a mapped BAR are reached through `platform::iokit::MappedBar`
// (see `register_accessor`), never through the raw address: registers have
// side effects that plain shared memory cannot show. DMA-buffer elements are
// plain memory and may be used through their user address directly.
//
// Thread model:
// - Enumeration and the list look-ups take no lock; the list they walk must
//   not change meanwhile.
// - Every selector call may come from any thread; the driver serialises what
//   needs it. The connection handle is atomic.
// - Naming a memory (selector 13) and the memory request that consumes the
//   naming run as one step under the map mutex; the other selectors the
//   driver refuses while a naming is pending (14, 24, 25) take the same
//   mutex, so no thread sees another thread's naming.
// - The buffer mutex serialises allocate/get/free of buffer records
//   (lock order: buffer mutex, then map mutex).
// - The boot and device configuration records are written at construction
//   and by explicit refreshes only; other threads read them.
// - With interrupts, one interrupt thread per client runs a RunLoop; the
//   completion callout runs there with `callback_mutex` held, one completion
//   at a time, in delivery order. The callback must not call `close` on its
//   own client (close refuses on that thread), nor drop the last owner of
//   its client there.
// - `close` may be called from any thread but the interrupt thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>
#include <atomic>

#include "driver-client/ThreadManager.h"
#include "driver-client/ziruio.h"
#include "platform/iokit/iokit.h"
#include "platform/iokit/mapped_bar.h"

#if defined(ZIR_DRIVER_CLIENT_MAP_TOKEN) && ZIR_DRIVER_CLIENT_MAP_TOKEN
#define ZIR_DRIVER_CLIENT_BUILD_NS zir_driver_client_maptoken_build
#else
#define ZIR_DRIVER_CLIENT_BUILD_NS zir_driver_client_sdk_build
#endif

// Exported: true when `address` lies in a region mapped in this process.
extern "C" bool isAddressValid(std::uint64_t address);

namespace platform::iokit {
class RunLoop;
class NotificationPort;
}  // namespace platform::iokit

inline namespace ZIR_DRIVER_CLIENT_BUILD_NS {

class zirDriverClient : public ThreadManager {
public:
    // Whether this is the map-token build.
#if defined(ZIR_DRIVER_CLIENT_MAP_TOKEN) && ZIR_DRIVER_CLIENT_MAP_TOKEN
    static constexpr bool kMapTokenBuild = true;
#else
    static constexpr bool kMapTokenBuild = false;
#endif

    // The client library's own version.
    static constexpr std::uint16_t kVersionMajor = 2;
    static constexpr std::uint16_t kVersionMinor = 3;
    static constexpr std::uint16_t kVersionPatch = 1;

    // The BAR that holds a function's registers.
    static constexpr std::uint32_t kRegisterBar = 1;

    // Function's boot configuration: `ziruio_boot_conf_t` without the two
    // descriptor-buffer ids.
    struct boot_conf_t {
        std::uint32_t rx_media_id = 0;
        std::uint32_t tx_media_id = 0;
        std::uint32_t rx_ring_id = 0;
        std::uint32_t tx_ring_id = 0;
        std::uint32_t rx_slot_count = 0;
        std::uint32_t tx_slot_count = 0;
        std::uint32_t slot_size0 = 0;   // constant 2048 (bytes per media slot)
        std::uint32_t slot_size1 = 0;   // constant 2048
        std::uint8_t bus = 0;           // PCI bus number
        std::uint8_t device = 0;        // PCI device number
        std::uint8_t function = 0;      // PCI function number
        std::uint8_t tunnelled = 0;     // 1 behind a Thunderbolt tunnel
        std::uint32_t reserved = 0;
        std::uint64_t tunnel_guid = 0;  // tunnel endpoint GUID, 0 when not tunnelled
        char slot_name[ZIRUIO_SLOT_NAME_SIZE] = {};  // NUL-terminated
    };

    // Per-function device configuration. IPv4 addresses as 32-bit integers
    // with the first octet in the most significant byte.
    struct device_conf {
        std::uint8_t card_index = 0;
        std::uint32_t maceth0 = 0;
        std::uint32_t maceth1 = 0;
        std::uint32_t hps_ip = 0;       // HPS (tunnel) address
        std::uint32_t hps_port = 0;     // 16 bits on the wire: upper half dropped when written
        std::uint8_t ptp_selected = 0;  // 1 on the function of the PTP-source card
    };

    struct pci_link_info {
        std::uint8_t width = 0;  // negotiated link width (lanes)
        std::uint8_t speed = 0;  // current link speed code
    };

    // Registered streams over all processes.
    struct use_resource {
        std::uint16_t tx_video = 0;
        std::uint16_t tx_audio = 0;
        std::uint16_t tx_anc = 0;
        std::uint16_t rx_video = 0;
        std::uint16_t rx_audio = 0;
        std::uint16_t rx_anc = 0;
    };

    // One mapped element of a DMA buffer (also an ancillary buffer entry).
    struct buffer_info {
        std::uint64_t device_address = 0;  // device (bus) address
        std::uint64_t user_address = 0;    // address in this process
        std::uint64_t size = 0;            // bytes
    };

    struct dextBuffer {
        std::uint32_t id = 0;
        std::vector<buffer_info> elements;  // element 0 first
    };

    // Entries of the ancillary buffers, in this order.
    enum anc_buffer_index : unsigned {
        anc_tx_media = 0,
        anc_rx_media = 1,
        anc_tx_ring = 2,  // no device address
        anc_rx_ring = 3,  // no device address
        anc_buffer_count = 4
    };

    struct anc_control {
        std::uint32_t is_rx = 0;
        std::uint32_t control = 0;   // 0 reset, 1 start, 2 reset then start
        std::uint16_t ring_num = 0;
    };

    // One mapping of this client.
    struct map_rec_t {
        std::uint32_t token = 0;     // memory type the mapping used (0 in the SDK build)
        std::uint32_t is_bar = 0;
        std::uint32_t id = 0;        // buffer id (element)
        std::uint32_t index = 0;     // element index (element)
        std::uint32_t bar = 0;       // BAR index (BAR)
    };

    // The interrupt record handed to the callback: one argument (the vector
    // index) for an ordinary vector; sixteen for vector 6 ([0] 6, [1] bit
    // mask, [2] onwards one value per set bit in ascending bit order).
    struct callback_info {
        std::uint32_t count = 0;     // 1 to 16
        std::uint32_t reserved = 0;
        std::uint64_t args[ZIRUIO_COMPLETION_MAX_ARGS] = {};  // past `count`: zero
    };

    using ClientList = std::vector<std::shared_ptr<zirDriverClient>>;

    // ---- Enumeration and look-ups (no lock; see the thread model) --------

    // One client per matched service of `serviceName` ("zirPCIService"), in
    // matching order, each connected with the type its function accepts (22,
    // else 23). Empty when nothing matches or no driver runs.
    static ClientList enumerateDevices(const char* serviceName);

    // The n-th (from 0) client with function id `funcId`, or null/empty.
    static zirDriverClient* get_class_ptr_iterator(const ClientList& list, std::uint8_t n, std::uint8_t funcId);
    static std::shared_ptr<zirDriverClient> get_class_sptr_iterator(const ClientList& list, std::uint8_t n,
                                                                    std::uint8_t funcId);
    // First client whose card index and PCI function number match.
    static zirDriverClient* get_class_ptr_ByPciId(const ClientList& list, std::uint8_t cardIndex,
                                                  std::uint8_t funcNumber);
    // First client whose card index and function id match.
    static zirDriverClient* get_class_ptr_ByPciId_FuncId(const ClientList& list, std::uint8_t cardIndex,
                                                         std::uint8_t funcId);
    static std::shared_ptr<zirDriverClient> get_class_sptr_ByPciId_FuncId(const ClientList& list,
                                                                          std::uint8_t cardIndex,
                                                                          std::uint8_t funcId);
    // First client whose maceth0 is ip0, or maceth1 is ip1, or HPS address is tun.
    static zirDriverClient* get_class_ptr_ByIp(const ClientList& list, std::uint32_t ip0, std::uint32_t ip1,
                                               std::uint32_t tun);
    static std::shared_ptr<zirDriverClient> get_class_sptr_ByIp(const ClientList& list, std::uint32_t ip0,
                                                                std::uint32_t ip1, std::uint32_t tun);
    // The n-th client of `funcId`, then every client of the list (in list
    // order, the n-th itself included) on the same physical card. Empty when
    // the n-th client does not exist.
    static ClientList get_SiblingDevice(const ClientList& list, std::uint8_t n, std::uint8_t funcId);
    // Number of clients of `funcId` (wraps past 255).
    static std::uint8_t get_pci_function_count(const ClientList& list, std::uint8_t funcId);

    ~zirDriverClient() override;
    zirDriverClient(const zirDriverClient&) = delete;
    zirDriverClient& operator=(const zirDriverClient&) = delete;

    // ---- Opening and configuration --------------------------------------

    // Tells the driver this process uses the connection. With interrupts it
    // also maps the ancillary buffers and starts the interrupt thread, and
    // returns once the thread has registered the process (or failed to: its
    // status is returned and the open is undone).
    int open(bool withInterrupts);
    // Stops the interrupt thread, tells the driver the process is done and
    // closes the connection. -1: no connection, called on the interrupt
    // thread, or the driver refused (the connection then stays).
    int close();

    // Reads the device configuration into `out` (unchanged on failure).
    // True once the driver host has gone from this client's connection (it
    // ended, or dropped the client): nothing the client asks is answered
    // any more, and a host that comes back is reached only through a new
    // enumeration. Logs the loss once. False for a client that was closed.
    // Never blocks; any thread.
    bool connection_lost();

    int get_device_conf(device_conf& out);
    // Re-reads this client's own record.
    int refresh_device_conf() { return get_device_conf(deviceConf_); }
    // Writes the device configuration; this client's record is not changed.
    int set_device_conf(const device_conf& conf);
    int load_boot_conf(boot_conf_t& out);

    static void get_version(std::uint16_t& major, std::uint16_t& minor, std::uint16_t& patch);
    int get_version_dext(std::uint16_t& major, std::uint16_t& minor, std::uint16_t& patch);
    int reset(int type, int option);
    int get_pci_link_info(pci_link_info& out);
    int get_use_resource_data(use_resource& out);

    std::uint8_t get_function_id() const { return functionId_; }
    platform::iokit::ConnectionHandle get_connection() const { return connection_.load(); }
    std::uint32_t get_register_bar() const { return registerBar_; }
    const boot_conf_t& boot_config() const { return bootConf_; }
    const device_conf& device_config() const { return deviceConf_; }
    // The card programs update their copy and send it with set_device_conf.
    device_conf& device_config() { return deviceConf_; }

    // ---- Register access and time ----------------------------------------

    // `offset` in bytes, a multiple of 4.
    int read_pci32(std::uint32_t bar, std::uint64_t offset, std::uint32_t* value);
    int read_pci64(std::uint32_t bar, std::uint64_t offset, std::uint64_t* value);
    int write_pci32(std::uint32_t bar, std::uint64_t offset, std::uint32_t value);
    int write_pci64(std::uint32_t bar, std::uint64_t offset, std::uint64_t value);
    // The card carries the ancillary-data engine (bit 29 of register 0x0C).
    bool is_hpq_anc_enable();

    // Card PTP time, ns.
    int get_ptp_epoch_time(std::uint64_t* ns);
    // System time (ns, microsecond resolution) before and after the latch of
    // the card's PTP time (ns).
    int get_ptp_epoch_time_and_system_time(std::uint64_t& before, std::uint64_t& after, std::uint64_t& ptp);

    // ---- DMA buffers -------------------------------------------------------

    int iomalloc(std::uint32_t id, std::uint32_t elementSize, std::uint32_t depth);
    int iofree(std::uint32_t id);
    int get_iobus_address(std::uint32_t id, std::uint32_t index, std::uint64_t* address);
    // Creates the buffer and maps each element; on a failure nothing is left
    // behind (neither mappings nor the driver's buffer). `elementSize` bytes.
    int allocate_buffer(std::uint32_t id, std::uint32_t elementSize, std::uint32_t depth);
    int get_buffer(std::uint32_t id, dextBuffer& out);
    // Unmaps the elements and frees the buffer. The driver's refusal of the
    // free is returned; the record then stays, without mappings, so that the
    // free can be retried.
    int free_buffer(std::uint32_t id);
    // The same for every record; returns the first refusal, else 0.
    int free_buffer();
    // Driver frees every buffer of the function (all owners); records stay.
    int reset_buffer();

    // ---- Ancillary-data engine --------------------------------------------

    int init_anc_buffer();
    // Entry `index` (anc_buffer_index) of the ancillary buffers.
    buffer_info get_anc_buffer(unsigned index) const;
    // `count` descriptors of two 64-bit words each; at most 254.
    int set_descriptor_anc(bool is_rx, std::uint32_t& count, std::uint64_t* descriptors);
    int control_anc(const anc_control& control);
    int get_anc_info(std::uint64_t* tx, std::uint64_t* rx);

    // ---- Memory mapping ----------------------------------------------------

    // Maps element `index` of buffer `id`; `*address`, `*size` (bytes) out.
    int map_iomemory(std::uint32_t id, std::uint32_t index, std::uint64_t* address, std::uint64_t* size);
    // Maps BAR `bar` whole.
    int map_pci(std::uint32_t bar, std::uint64_t* address, std::uint64_t* size);
    // Removes the mapping at `address` (naming its memory first).
    int unmap(std::uint64_t address);
    // The register accessor of the mapping at `address` (from map_pci).
    static platform::iokit::MappedBar register_accessor(std::uint64_t address);

    // The token of `key` ((id << 32) | index, or 0xFFFFFFFF00000000 | bar),
    // allocated on first use. Tokens are kept for the life of the client.
    std::uint32_t alloc_map_token(std::uint64_t key);
    // For tests of the token wrap: the token the next new key gets.
    void set_next_map_token(std::uint32_t next);
    // The record of the mapping at `address`; false when none.
    bool get_map_record(std::uint64_t address, map_rec_t& out);

    // ---- Interrupts and process registration -----------------------------

    int enable_interrupt(std::uint32_t vector);
    int disable_interrupt(std::uint32_t vector);
    // essence: 0 video, 1 audio, 2 ancillary; value: for ancillary streams
    // the stream's bit mask of interrupt status bits.
    int register_process_data(bool is_rx, std::uint8_t essence, std::uint16_t num, std::uint32_t value);
    int unregister_process_data(bool is_rx, std::uint8_t essence, std::uint16_t num);

    // The completion callout (runs on the interrupt thread).
    static void callbak_dext(void* refcon, IOReturn result, void* args, std::uint32_t count);

    // Called with each interrupt on the interrupt thread. Assign it while
    // holding `callback_mutex`; completions that come while it is empty are
    // dropped.
    std::function<void(callback_info)> callback;
    std::mutex callback_mutex;

protected:
    void run_thread() override;
    void wake_locked() override;

private:
    zirDriverClient(std::uint8_t functionId, platform::iokit::ConnectionHandle connection);

    int init();
    int deinit();
    // Selector call with structure input/output; logs "Not Initialized" and
    // returns -1 without a connection.
    int call(std::uint32_t selector, const void* input, std::size_t inputSize, void* output,
             std::size_t outputSize, int line);
    // Selectors the driver refuses while a naming is pending run under the
    // map mutex.
    int callNamingSensitive(std::uint32_t selector, const void* input, std::size_t inputSize, void* output,
                            std::size_t outputSize, int line);
    // Register access of one width, selected by `selector`; Value is
    // std::uint32_t or std::uint64_t to match it.
    template <class Value>
    int readPci(std::uint32_t selector, std::uint32_t bar, std::uint64_t offset, Value* value);
    template <class Value>
    int writePci(std::uint32_t selector, std::uint32_t bar, std::uint64_t offset, Value value);
    int mapNamed(const ziruio_config_copy& naming, std::uint64_t key, std::uint64_t* address,
                 std::uint64_t* size);
    std::uint32_t alloc_map_token_locked(std::uint64_t key);
    // Unmaps the elements of `buffer` (buffer mutex held); returns the first
    // failure status.
    int unmapElements(dextBuffer& buffer);
    void stopInterruptThread();
    void runInterruptLoop();
    // Hands open() the end of the thread's set-up (first report wins).
    void reportSetup(int status);

    const std::uint8_t functionId_;
    std::atomic<platform::iokit::ConnectionHandle> connection_;
    std::atomic<bool> lost_{false};
    const std::uint32_t registerBar_ = kRegisterBar;
    boot_conf_t bootConf_{};
    device_conf deviceConf_{};

    std::mutex bufferMutex_;
    std::vector<dextBuffer> buffers_;             // guarded by bufferMutex_

    mutable std::mutex ancMutex_;
    buffer_info ancBuffers_[anc_buffer_count] = {};  // guarded by ancMutex_

    std::mutex mapMutex_;
    std::map<std::uint64_t, std::uint32_t> tokens_;  // key -> token; guarded by mapMutex_
    std::uint32_t nextToken_ = 1;                    // guarded by mapMutex_
    std::map<std::uint64_t, map_rec_t> mappings_;    // user address -> record; guarded by mapMutex_

    // Interrupt thread state, guarded by ThreadManager::mutex_.
    std::shared_ptr<platform::iokit::RunLoop> runLoop_;
    platform::iokit::PortHandle wakePort_ = 0;
    bool setupDone_ = false;
    int setupStatus_ = 0;
};

}  // inline namespace ZIR_DRIVER_CLIENT_BUILD_NS
