/*
 * Binds one or two network interfaces to an opened card and sets up the stream pipe that a send or
 * receive device runs on. The constructor finds the card by interface address; init_media_config
 * then derives sizes and periods, claims a pipe number through lock files and builds the pipe,
 * plus either a DMA object or an ancillary engine pipe. ip_config and use_if_resource depend on
 * that setup, the latter publishing the stream's port share in lock files that sibling devices
 * read. Teardown comes from the destructor or from a registry pass that detaches every registered
 * device, and both go through release_card_resources.
 */
#include "streaming/zir/device/media_device_zir.h"
#include "platform/base/file_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <vector>

#include "streaming/core/frame/qvn_log.h"
#include "streaming/core/system/qvn_fs.h"

namespace {

constexpr const char* kCategory = "zir";
// Write-back rings are allocated under this base plus the essence index, while frame buffers use
// the bare index. With index 3 the two ids are 3 and 65539, so the ranges stay apart as long as an
// index is below 65536.
constexpr std::uint32_t kFirstBufferId = 65536;
// Bytes a packet adds to its payload on the wire: Ethernet header and
// check sequence, IPv4, UDP, RTP and the payload header.
constexpr double kPacketOverheadBytes = 14 + 4 + 20 + 8 + 12 + 8;

std::mutex& registryMutex()
{
    static std::mutex m;
    return m;
}

std::set<zir_attached_device*>& registry()
{
    static std::set<zir_attached_device*> devices;
    return devices;
}

// Takes the address in host byte order and converts it before formatting. The text is compared as
// a string with the interface list of the HPS client, so both sides must use plain dotted form.
std::string dotted(std::uint32_t address)
{
    in_addr a{};
    a.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

const char* dirTag(bool receive)
{
    return receive ? "R" : "T";
}

// The period in milliseconds is numerator / denominator, kept as a fraction so that 1001-based
// rates stay accurate. For an interlaced row the period belongs to one field, which matches the
// 540 lines used for it in init_media_config.
struct VideoRate {
    bool interlaced;
    bool high;
    double numerator;
    double denominator;
};
// Indexed directly by the configured frame rate, so the row order is part of the interface. Row 4
// gives 1001000 / 60000 = 16.683 ms, or 1501.5 ticks of the 90 kHz RTP clock. Rows marked high are
// accepted for ProRes only.
constexpr VideoRate kVideoRates[10] = {
    {true, false, 1000, 50},      {true, false, 1001000, 60000}, {true, false, 1000, 60},
    {false, false, 1000, 50},     {false, false, 1001000, 60000}, {false, false, 1000, 60},
    {false, true, 1000, 90},      {false, true, 1000, 96},        {false, true, 1000, 100},
    {false, true, 1000, 120},
};
// Milliseconds, indexed by rate - 3: the entries match rows 3 to 9 of kVideoRates, since the
// interlaced rates are refused for ancillary data. Keep the two tables in step.
constexpr double kAncPeriods[7] = {20.0, 1001.0 / 60.0, 1000.0 / 60.0, 1000.0 / 90.0,
                                   1000.0 / 96.0, 10.0, 1000.0 / 120.0};

// Subtracting one and masking clears the lowest set bit: 16 & 15 is 0, but 12 & 11 is 8. Zero also
// passes, so callers have to deal with it before or after the test.
bool hasOneBitAtMost(std::int32_t v)
{
    const auto u = static_cast<std::uint32_t>(v);
    return (u & (u - 1)) == 0;
}

// The unsigned decimal number a clock-frequency file holds; 0 when none.
std::uint32_t readClockFile(const std::string& path)
{
    platform::base::InputFile in(path);
    if (!in) {
        return 0;
    }
    // The buffer is zeroed and one byte longer than the read, so the text is terminated even when
    // the file fills it.
    char text[32] = {};
    in.read(text, sizeof text - 1);
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    // Trailing text such as a newline is ignored. A negative number wraps to a huge unsigned value
    // in strtoull and is refused by the 32-bit bound, so 0 can serve as the single failure result.
    if (end == text || errno != 0 || v == 0 || v > 0xFFFFFFFFull) {
        return 0;
    }
    return static_cast<std::uint32_t>(v);
}

}  // namespace

// ---- Registry ---------------------------------------------------------------------

void zir_register_device(zir_attached_device* device)
{
    std::lock_guard<std::mutex> hold(registryMutex());
    registry().insert(device);
}

void zir_unregister_device(zir_attached_device* device)
{
    std::lock_guard<std::mutex> hold(registryMutex());
    registry().erase(device);
}

// Calls detach with the registry mutex held, which fixes the lock order as registry mutex before a
// device's operation mutex. Code holding the operation mutex must therefore not register or
// unregister a device, and detach itself must not call zir_unregister_device, because the mutex is
// not recursive.
void zir_detach_all_devices()
{
    // Held for the whole pass: a device being destroyed meanwhile waits in
    // its unregistration until its detach has finished.
    std::lock_guard<std::mutex> hold(registryMutex());
    for (zir_attached_device* device : registry()) {
        device->detach();
    }
    registry().clear();
}

// The send device's own unit replaces this.
__attribute__((weak)) qvn_media_device_if* new_media_device_zir_tx(qvn_net_device* primary,
                                                                  qvn_net_device* secondary)
{
    // The factory owns the interfaces it is given, so even this fallback has to delete them before
    // reporting that no device was made.
    delete primary;
    delete secondary;
    return nullptr;
}

// ---- Construction -----------------------------------------------------------------

#define DEV_LOG(type, fmt, ...)                                                                              \
    qvn::log(kCategory, qvn::LogType::type, "[%d] qvn_zir_device::%s[%s](): " fmt, __LINE__, __func__,    \
             name_.c_str() __VA_OPT__(, ) __VA_ARGS__)
// Needs receive_ in scope, as DEV_LOG needs name_, so both work only inside members. The function
// name is fixed text here, whereas DEV_LOG takes it from the enclosing function.
#define CFG_LOG(type, fmt, ...)                                                                              \
    qvn::log(kCategory, qvn::LogType::type, "[%d] qvn_zir_device::%s[%s](): " fmt, __LINE__,              \
             "init_media_config", dirTag(receive_) __VA_OPT__(, ) __VA_ARGS__)

// Takes ownership of both interfaces and looks for the first open card with a port address equal
// to the main interface's address. Without a match the object still exists but has no card, is not
// registered, and init_media_config refuses it. With no interface at all it returns before
// anything else is set.
template <class IF>
media_device_zir<IF>::media_device_zir(qvn_net_device* primary, qvn_net_device* secondary, bool receive)
    : alive_(std::make_shared<int>(0)), primary_(primary), secondary_(secondary), receive_(receive)
{
    zir_plugin_state& plugin = zir_plugin();
    trace_ = plugin.trace;
    if (trace()) {
        qvn::log(kCategory, qvn::LogType::Debug, "[%d] %s[%s]()", __LINE__, "media_device_zir", dirTag(receive));
    }
    qvn_net_device* main = main_interface();
    if (main == nullptr) {
        return;
    }
    // The lists change only under the exclusive side (open, close); the
    // registration below happens under the shared side, so a close either
    // sees this device or this device sees no card.
    std::shared_lock<std::shared_mutex> lists(plugin.list_lock);
    for (const auto& card : plugin.cards) {
        if (!card->client) {
            continue;
        }
        const auto& conf = card->client->device_config();
        if (conf.maceth0 == main->address || conf.maceth1 == main->address) {
            card_ = card;
            driver_ = card->client;
            const auto& boot = card->client->boot_config();
            char pci[16] = {};
            std::snprintf(pci, sizeof pci, "%02x:%02x.%x", boot.bus, boot.device, boot.function);
            // Builds a name from the card index and PCI position, for example 0:03:00.0 for card 0
            // at bus 3, device 0, function 0. name_ is copied from it below, and the lock file
            // paths are built on that, so devices on one card share a common path prefix.
            main->device_name = std::to_string(conf.card_index) + ":" + pci;
            break;
        }
    }
    if (!card_) {
        qvn::log(kCategory, qvn::LogType::Error, "[%d] qvn_zir_device::Fail media device. Cheack ip_address=%08X",
                 __LINE__, main->address);
    }
    const std::string address = dotted(main->address);
    // Having no matching HPS client is not an error: hps_ stays null and config_netinfo_FromHPS
    // then leaves the interface as the caller described it.
    for (const auto& client : plugin.hps_clients) {
        bool found = false;
        for (const inteface_info& info : client->interface_list) {
            if (info.ip_addr == address) {
                found = true;
                break;
            }
        }
        if (found) {
            hps_ = client;
            break;
        }
    }
    name_ = main->device_name;
    if (card_) {
        in_plugin_ = true;
        zir_register_device(this);
    }
}

// The order matters. Leaving the registry comes first, because it waits for a detach pass in
// progress before members are torn down. The card's ids are released while card_ is still set, and
// the pipe and DMA objects go before the card whose register windows they were given. Port locks
// are dropped while their descriptors are still open.
template <class IF>
media_device_zir<IF>::~media_device_zir()
{
    leave_plugin();
    if (trace()) {
        qvn::log(kCategory, qvn::LogType::Debug, "[%d] [%s]() %s", __LINE__, "~media_device_zir", name_.c_str());
    }
    release_card_resources();
    pipe_.reset();
    dma_.reset();
    buffers_.clear();
    release_if_resource();
    port_lock_[0].reset();
    port_lock_[1].reset();
    pipe_lock_.reset();
    direction_lock_.reset();
    name_.clear();
    primary_.reset();
    secondary_.reset();
    card_.reset();
    hps_.reset();
    alive_.reset();
}

// The flag limits unregistration to devices that are in the registry. After a detach it is already
// false, so the destructor does not go back to the registry mutex.
template <class IF>
void media_device_zir<IF>::leave_plugin()
{
    if (in_plugin_) {
        zir_unregister_device(this);
        in_plugin_ = false;
    }
}

// Returns the driver-side resources that init_media_config took: the ancillary pipe, or the frame
// buffers and write-back ring, and then the process registration. It needs card_, so callers run
// it before resetting the card. It does nothing when no pipe number was claimed, and its body runs
// at most once.
template <class IF>
void media_device_zir<IF>::release_card_resources()
{
    if (card_released_ || !card_ || !card_->client || pipe_index_ < 0) {
        return;
    }
    card_released_ = true;
    if (per_packet_) {
        if (card_->anc) {
            card_->anc->delete_pipe_instance(static_cast<std::uint8_t>(pipe_index_), receive_);
        }
    } else if (essence_index_ >= 0) {
        // Ids that were never allocated are refused by the driver; that is
        // all right here.
        card_->free(static_cast<std::uint32_t>(essence_index_));
        card_->free(kFirstBufferId + static_cast<std::uint32_t>(essence_index_));
    }
    // Set only at the end of a successful registration, so a configuration that failed earlier
    // does not unregister something it never registered.
    if (registered_) {
        card_->client->unregister_process_data(receive_, static_cast<std::uint8_t>(media_.media_type),
                                               static_cast<std::uint16_t>(pipe_index_));
        registered_ = false;
    }
}

// Called by the registry pass when the cards close, and a second call returns at once. The device
// object survives but loses its card, so later operations are turned away by attached(). The pipe
// lock file is not released here: the pipe number stays claimed until destruction.
template <class IF>
void media_device_zir<IF>::detach()
{
    std::lock_guard<std::recursive_mutex> op(op_mutex_);
    if (detached_.load()) {
        return;
    }
    // The direction's workers are stopped before detached_ is set, so tai() still gives them card
    // time while they wind down.
    detach_direction();
    detached_ = true;
    release_card_resources();
    {
        std::lock_guard<std::mutex> hold(lock_);
        dma_.reset();
        pipe_.reset();
        buffers_.clear();
        buffer_count_ = 0;
    }
    // Unlocking the port files here takes this device's bandwidth out of the sums that other
    // devices make in use_if_resource.
    release_if_resource();
    card_.reset();
    hps_.reset();
    in_plugin_ = false;  // the registry forgets every device it detaches
    qvn::log(kCategory, qvn::LogType::Default, "[%d] qvn_zir_device::%s[%s](): the cards were closed", __LINE__,
             "detach", name_.c_str());
}

// Once a lost connection has been seen the answer is latched and the driver is not asked again. A
// device that never found a card has no driver_ and reports false. driver_ is separate from card_,
// so the question can still be answered after a detach.
template <class IF>
bool media_device_zir<IF>::driver_lost()
{
    if (driver_lost_.load()) {
        return true;
    }
    if (!driver_ || !driver_->connection_lost()) {
        return false;
    }
    // Several threads may notice the loss together; the exchange lets only the first one write the
    // log line.
    if (!driver_lost_.exchange(true)) {
        DEV_LOG(Error, "lost the driver %s of card %s: the driver host has gone", ZIRUIO_SERVICE_NAME,
                name_.c_str());
    }
    return true;
}

// Gate for operations that need the card; tag and function only label the log line. Its callers
// here hold the operation mutex, which detach also takes, so the answer stays true until they
// return.
template <class IF>
bool media_device_zir<IF>::attached(const char* tag, const char* function) const
{
    if (!detached_.load()) {
        return true;
    }
    qvn::log(kCategory, qvn::LogType::Error, "[%d] %s::%s[%s](): detached", __LINE__, tag, function,
             name_.c_str());
    return false;
}

// The primary interface if there is one, otherwise the secondary, or null when neither exists. The
// result can change: init_media_config drops interfaces the HPS does not know, so it must be
// fetched again after that step.
template <class IF>
qvn_net_device* media_device_zir<IF>::main_interface() const
{
    return primary_ ? primary_.get() : secondary_.get();
}

template <class IF>
bool media_device_zir<IF>::trace() const
{
    return trace_ || zir_plugin().trace;
}

// ---- Simple operations ------------------------------------------------------------

template <class IF>
std::string media_device_zir<IF>::name()
{
    return name_;
}

template <class IF>
std::int32_t media_device_zir<IF>::numa_node()
{
    if (primary_) {
        return primary_->numa_node;
    }
    return secondary_ ? secondary_->numa_node : 0;
}

// Index 0 is the primary, 1 the secondary and 2 whichever is the main one. An absent interface or
// any other index yields 0.
template <class IF>
std::uint32_t media_device_zir<IF>::ipv4addr(std::int8_t index)
{
    const qvn_net_device* dev = nullptr;
    switch (index) {
    case 0:
        dev = primary_.get();
        break;
    case 1:
        dev = secondary_.get();
        break;
    case 2:
        dev = main_interface();
        break;
    default:
        break;
    }
    return dev ? dev->address : 0;
}

template <class IF>
std::uint64_t media_device_zir<IF>::tai()
{
    // Not under the operation mutex: a direction's worker reads the time
    // while a stop holding that mutex waits for the worker. A detach stops
    // the workers before it lets go of the card.
    if (detached_.load() || !card_ || !card_->client) {
        return 0;
    }
    std::uint64_t ns = 0;
    // A failed read is reported as 0, the same value as for a device without a card, so callers
    // must treat 0 as no time available.
    if (card_->client->get_ptp_epoch_time(&ns) != 0) {
        return 0;
    }
    return ns;
}

// The DMA and pipe objects exist only after init_media_config. A switch made earlier is remembered
// in trace_ and passed on when they are built.
template <class IF>
void media_device_zir<IF>::log_trace_on(bool on)
{
    trace_ = on;
    if (dma_) {
        dma_->set_trace(on);
    }
    if (pipe_) {
        pipe_->set_trace(on);
    }
    DEV_LOG(Debug, "%s", on ? "on" : "off");
}

template <class IF>
bool media_device_zir<IF>::start()
{
    if (trace()) {
        DEV_LOG(Debug, "");
    }
    qvn::log(kCategory, qvn::LogType::Error, "[%d] qvn_zir_device::%s(): Do not call directly", __LINE__, "start");
    return false;
}

template <class IF>
bool media_device_zir<IF>::stop()
{
    if (trace()) {
        DEV_LOG(Debug, "");
    }
    qvn::log(kCategory, qvn::LogType::Error, "[%d] qvn_zir_device::%s(): Do not call directly", __LINE__, "stop");
    return false;
}

// Needs a successful init_media_config, which creates the pipe and the direction lock. The lock is
// held while the pipe is programmed, as it is during the pipe's construction. Settings are stored
// in ip_ only when the pipe accepts them, so use_if_resource never claims a refused configuration.
template <class IF>
bool media_device_zir<IF>::ip_config(const qvn_ip_config* config)
{
    std::lock_guard<std::recursive_mutex> op(op_mutex_);
    if (trace()) {
        DEV_LOG(Debug, "");
    }
    if (!attached("qvn_zir_device", "ip_config")) {
        return false;
    }
    if (config == nullptr || !pipe_ || !direction_lock_) {
        DEV_LOG(Error, "not configured");
        return false;
    }
    bool ok = false;
    {
        flock_local hold(direction_lock_.get());
        const qvn_net_device* devices[2] = {primary_.get(), secondary_.get()};
        ok = pipe_->ip_config(config, devices, swapped_);
    }
    if (ok) {
        ip_ = *config;
    }
    return ok;
}

// Looks up the interface by address and copies its system name and MAC. The result is -1 for a
// null argument or an unknown address, which makes init_media_config drop that interface. Without
// an HPS client it is 0 with nothing changed.
template <class IF>
std::int32_t media_device_zir<IF>::config_netinfo_FromHPS(qvn_net_device* dev)
{
    if (dev == nullptr) {
        DEV_LOG(Error, "Arugment NULL");
        return -1;
    }
    if (!hps_) {
        DEV_LOG(Error, "mp_hpsClient NULL");
        return 0;
    }
    const std::string address = dotted(dev->address);
    for (const inteface_info& info : hps_->interface_list) {
        if (info.ip_addr != address) {
            continue;
        }
        dev->name = info.if_name;
        unsigned m[6] = {};
        char tail = 0;
        // Exactly six conversions are required. The extra character conversion catches trailing
        // text, since it would raise the count to seven.
        if (std::sscanf(info.hw_addr.c_str(), "%x:%x:%x:%x:%x:%x%c", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5],
                        &tail) == 6) {
            // %x accepts more than two digits, so each part is checked to fit a byte first. If one
            // does not, the MAC is left untouched as a whole, though the name is already set and
            // the result is still 0.
            bool fits = true;
            for (unsigned v : m) {
                fits = fits && v <= 0xFF;
            }
            if (fits) {
                for (int k = 0; k < 6; ++k) {
                    dev->mac[k] = static_cast<std::uint8_t>(m[k]);
                }
            }
        }
        return 0;
    }
    return -1;
}

// Allocates the frame buffers through the driver and describes them in the caller's map; buffers_
// is only checked here, not filled. It relies on the transfer size that init_media_config gave the
// DMA object.
template <class IF>
bool media_device_zir<IF>::alloc_device_buffers(std::int8_t depth, qvn_media_buffer_map& buffers)
{
    std::lock_guard<std::recursive_mutex> op(op_mutex_);
    if (!attached("qvn_zir_device", "alloc_device_buffers")) {
        return false;
    }
    if (!buffers_.empty()) {
        DEV_LOG(Error, "this API is not supported for rx device");
        return false;
    }
    if (depth < 1) {
        DEV_LOG(Info, "skip: %d", static_cast<int>(depth));
        // No buffers is a valid request for ancillary streams and for senders, but a frame
        // receiver cannot work without them.
        return per_packet_ || !receive_;
    }
    if (depth == 1 && receive_) {
        DEV_LOG(Error, ": Too small buffer depth: %d", static_cast<int>(depth));
        return false;
    }
    if (!card_ || !card_->client || !dma_ || essence_index_ < 0) {
        DEV_LOG(Error, "Internal Error");
        return false;
    }
    // Two-buffer ProRes needs twice the elements. The product is narrowed to eight bits: depth 63
    // gives 126, while 64 gives 128, which wraps to -128 and is refused by the count < 1 test
    // below.
    const auto count = static_cast<std::int8_t>(depth * (prores_ == 2 ? 2 : 1));
    const std::uint64_t chunk = dma_->transfer_size();
    const auto id = static_cast<std::uint32_t>(essence_index_);
    if (count < 1 || card_->allocate(id, static_cast<std::uint32_t>(chunk), static_cast<std::uint32_t>(count)) != 0) {
        DEV_LOG(Error, ": fail allocate elm_size=%zu buffer_depth=%d", static_cast<std::size_t>(chunk),
                static_cast<int>(count));
        return false;
    }
    buffers.clear();
    zirDriverClient::dextBuffer record;
    if (card_->client->get_buffer(id, record) != 0 || record.elements.size() != static_cast<std::size_t>(count)) {
        return false;
    }
    for (std::int8_t i = 0; i < count; ++i) {
        const auto& e = record.elements[static_cast<std::size_t>(i)];
        qvn_media_buffer b;
        b.host_addr = e.user_address;
        b.dev_addr = e.device_address;
        b.size = static_cast<std::uint32_t>(e.size);
        // size is what the driver allocated for the element, while data_size is the length of one
        // transfer.
        b.data_size = static_cast<std::uint32_t>(chunk);
        buffers[i] = b;
    }
    return true;
}

// ---- Configuration rules ------------------------------------------------------------

template <class IF>
bool media_device_zir<IF>::init_media_config(const qvn_media_config* config)
{
    // Checks and completes the configuration, then claims resources in dependency order: lock
    // files, pipe, essence index, bandwidth check, and finally the ancillary pipe or the DMA
    // object. A failure returns at once without undoing earlier steps; release_card_resources and
    // the destructor deal with what was already taken.
    std::lock_guard<std::recursive_mutex> op(op_mutex_);
    if (trace()) {
        CFG_LOG(Debug, "");
    }
    if (!attached("qvn_zir_device", "init_media_config")) {
        return false;
    }
    if (!card_ || !card_->client) {
        CFG_LOG(Error, "Not open device");
        return false;
    }
    if (config == nullptr) {
        CFG_LOG(Error, "nullptr");
        return false;
    }
    if (primary_ && secondary_ && primary_->secondary == secondary_->secondary) {
        CFG_LOG(Error, "same primary/secondary device");
        return false;
    }
    // An interface whose address the HPS does not list is dropped rather than failing the call, so
    // a redundant pair can continue on one leg. Only losing both ends the configuration.
    if (primary_ && config_netinfo_FromHPS(primary_.get()) != 0) {
        CFG_LOG(Error, "if[0] Not found ip address(HPS)=%08X", primary_->address);
        primary_.reset();
    }
    if (secondary_ && config_netinfo_FromHPS(secondary_.get()) != 0) {
        CFG_LOG(Error, "if[1] Not found ip address(HPS)=%08X", secondary_->address);
        secondary_.reset();
    }
    qvn_net_device* main = main_interface();
    if (main == nullptr) {
        return false;
    }
    // The names filled in above show whether the legs are crossed against the card's ports. When
    // they are, leg 0 uses port 1 and leg 1 uses port 0, and the port lock code applies the same
    // mapping.
    if ((primary_ && primary_->name == "maceth1") || (secondary_ && secondary_->name == "maceth0")) {
        swapped_ = true;
        CFG_LOG(Info, "[0]:secondary");
    }
    // The rules below edit this copy, such as the default chunk or the divisor, and the pipe is
    // built from it. The caller's configuration is not changed.
    media_ = *config;
    const std::string lockDir = card_->lock_dir;
    // Common stem of the lock files. For receive audio on pipe 3 the pipe lock ends in -rxaud-03
    // and the file of the first port in -rx-p-aud-03. use_if_resource searches by the part before
    // the media word, so it finds audio, video and ancillary claims alike.
    const std::string base = lockDir + "/" + name_ + (receive_ ? "-rx" : "-tx");
    std::string portBase[2] = {base + "-p-", base + "-s-"};

    double ratio = 1.0;
    std::int16_t pipeLimit = 32;
    std::string word;
    std::uint32_t lines = 0;
    std::uint32_t lineBytes2 = 0;
    std::string nameWord;
    if (media_.media_type == 1) {
        // A reference, so the default is stored in media_. The power-of-two rule applies only to
        // receivers, which is why the send default of 20 is allowed.
        std::int16_t& chunk = media_.split.chunk;
        if (chunk == 0) {
            chunk = receive_ ? 16 : 20;
            CFG_LOG(Default, "using default chunk size: %d", static_cast<int>(chunk));
        } else if (receive_ && !hasOneBitAtMost(static_cast<std::int32_t>(chunk))) {
            CFG_LOG(Error, "chunk size is not power of 2: %d", static_cast<int>(chunk));
            return false;
        }
        if (chunk < 0) {
            CFG_LOG(Error, "illegal size");
            return false;
        }
        // The chunk is a length in milliseconds, with 48 samples per millisecond and 3 bytes per
        // sample. A chunk of 16 with 2 channels gives 768 RTP ticks and 16 * 3 * 2 * 48 = 4608
        // bytes.
        period_ = chunk;
        rtp_ticks_ = chunk * 48.0;
        buffer_bytes_ = static_cast<std::uint64_t>(chunk * 3.0 * media_.params.audio.channels * 48.0);
        audio_ = true;
        word = "aud";
    } else if (media_.media_type != 0) {
        // The cast turns a negative rate into a very large one, so the range test catches it and
        // the table index below stays within 0 to 6.
        const auto rate = static_cast<std::uint32_t>(media_.params.anc_frame_rate);
        if (rate < 3 || rate > 9) {
            CFG_LOG(Error, "illegal rate (%d)", static_cast<int>(rate));
            return false;
        }
        period_ = kAncPeriods[rate - 3];
        if (!card_->client->is_hpq_anc_enable() || !card_->anc) {
            CFG_LOG(Error, "ANC not supported");
            return false;
        }
        word = "anc";
        // From here on this marks a stream without frame buffers or a DMA object: the size check
        // is skipped and packets arrive one at a time through the ancillary engine.
        per_packet_ = true;
    } else {
        auto& video = media_.params.video;
        const auto rate = static_cast<std::uint32_t>(video.frame_rate);
        if (rate > 9) {
            CFG_LOG(Error, "illegal rate (%d)", static_cast<int>(rate));
            return false;
        }
        const VideoRate& r = kVideoRates[rate];
        interlaced_ = r.interlaced ? 1 : 0;
        if (video.resolution == QVN_RESOLUTION_3840X2160 && r.interlaced) {
            CFG_LOG(Error, "unsupported format : interlaced 4k?");
            return false;
        }
        if ((video.interlace != 0) != r.interlaced) {
            CFG_LOG(Error, "illegal rate & scan");
            return false;
        }
        period_ = r.numerator / r.denominator;
        rtp_ticks_ = period_ * 90.0;
        bool prores = false;
        // A value of 100 or more is an offset that selects format 2, with the real bits per pixel
        // on top: 103 means 3 bits, and exactly 100 falls back to 4.
        if (video.bits_per_pixel >= 100.0f) {
            video.bits_per_pixel -= 100.0f;
            if (video.bits_per_pixel <= 0.0f) {
                video.bits_per_pixel = 4.0f;
            }
            video.format = 2;
        } else if (video.format == 4) {
            prores = true;
            prores_ = (video.two_buffer & 0xFF) != 0 ? 2 : 1;
            // ProRes units vary in size, so the buffer takes the configured maximum. Leaving lines
            // at 0 goes with skipping the line-based checks below, and two-buffer mode doubles the
            // bandwidth estimate through ratio.
            buffer_bytes_ = video.max_unit_size;
            lines = 0;
            ratio = prores_;
            pipeLimit = 32;
        }
        if (!prores) {
            if (r.high) {
                CFG_LOG(Error, "Unsupported rate (%d)", static_cast<int>(rate));
                return false;
            }
            // lineBytes2 is the size of two lines, so the frame size is lineBytes2 * lines / 2.
            // For 1080 lines that is 9600 * 1080 / 2 = 5184000 bytes. Any resolution not listed is
            // handled as 1080 lines, or 540 per field.
            switch (video.resolution) {
            case QVN_RESOLUTION_3840X2160:
                lines = 2160;
                lineBytes2 = 19200;
                break;
            case QVN_RESOLUTION_5520X3120:
                lines = 3120;
                lineBytes2 = 27600;
                break;
            default:
                lines = r.interlaced ? 540 : 1080;
                lineBytes2 = 9600;
                break;
            }
            if (video.format == 0) {
                buffer_bytes_ = static_cast<std::uint64_t>(lineBytes2) * lines / 2;
            } else if (video.format == 2) {
                // Format 2 has fewer pipes, 8 for receiving and 4 for sending. The buffer keeps
                // the uncompressed size, and only the bandwidth is scaled: 4 bits per pixel
                // against 20 gives a ratio of 0.2.
                pipeLimit = receive_ ? 8 : 4;
                ratio = video.bits_per_pixel / 20.0;
                buffer_bytes_ = static_cast<std::uint64_t>(lineBytes2) * lines / 2;
            } else {
                buffer_bytes_ = 0;
            }
        }
        std::int8_t& divisor = media_.split.divisor;
        if (divisor >= 9) {
            CFG_LOG(Error, "too big devisor (max: 8)");
            return false;
        }
        if (divisor < 1) {
            divisor = 1;
        }
        if (!hasOneBitAtMost(divisor)) {
            CFG_LOG(Error, "devisor is not power of 2(%d)", static_cast<int>(divisor));
            return false;
        }
        // Each slice must be a whole number of lines and a multiple of 64 bytes. With 540 lines a
        // divisor of 8 fails, as 540 % 8 is 4, while 4 works: 2592000 / 4 = 648000 bytes, which is
        // 10125 * 64.
        if (!prores) {
            if (lines % static_cast<std::uint32_t>(divisor) != 0) {
                CFG_LOG(Error, "unsupported devisor (height) : %u", static_cast<unsigned>(divisor));
                return false;
            }
            if ((buffer_bytes_ / static_cast<std::uint64_t>(divisor)) % 64 != 0) {
                CFG_LOG(Error, "unsupported devisor (data size) : %u", static_cast<unsigned>(divisor));
                return false;
            }
        } else if (divisor >= 2) {
            CFG_LOG(Error, "ProRes & divide mode is not supported");
            return false;
        }
        word = "vid";
        divisor_ = static_cast<std::uint8_t>(divisor);
        // Changes only the displayed name. The lock file keeps the word vid, so all video formats
        // compete for the same set of pipe numbers.
        if (video.format == 2) {
            nameWord = "jxs";
        } else if (prores) {
            nameWord = prores_ == 2 ? "pr2" : "pr1";
        }
    }
    // Catches video formats without a size rule, ProRes with no maximum unit size and audio
    // without channels.
    if (!per_packet_ && buffer_bytes_ == 0) {
        CFG_LOG(Error, "illegal size");
        return false;
    }

    // Direction lock.
    direction_path_ = base;
    direction_lock_ = std::make_unique<fd_member>(base, O_CREAT | O_RDWR, 0644, true);
    if (direction_lock_->fd() < 0) {
        CFG_LOG(Error, "failed to open(%s): %d", base.c_str(), direction_lock_->error());
        return false;
    }
    // Pipe claim: the first pipe lock nobody holds.
    for (int nn = 0; nn < 32; ++nn) {
        char suffix[8] = {};
        std::snprintf(suffix, sizeof suffix, "-%02d", nn);
        // A lock that is already taken elsewhere is dropped at the end of the iteration. The one
        // that is obtained moves to pipe_lock_ and reserves the number for the life of the device.
        auto lock = std::make_unique<flock_member>(base + word + suffix, this);
        if (lock->locked()) {
            pipe_lock_ = std::move(lock);
            pipe_index_ = static_cast<std::int16_t>(nn);
            break;
        }
    }
    // All 32 numbers are probed first and the format's limit is applied afterwards. A format 2
    // sender that gets number 4 is refused, because its pipes are 0 to 3.
    if (!pipe_lock_ || pipe_index_ >= pipeLimit) {
        CFG_LOG(Error, "no device available");
        return false;
    }
    {
        char suffix[8] = {};
        std::snprintf(suffix, sizeof suffix, "-%02d", static_cast<int>(pipe_index_));
        std::string fileName = fs_basename(base + word + suffix);
        if (!nameWord.empty()) {
            const auto at = fileName.find(word);
            if (at != std::string::npos) {
                fileName.replace(at, word.size(), nameWord);
            }
        }
        name_ = fileName;
        portBase[0] += word + suffix;
        portBase[1] += word + suffix;
    }
    port_path_[0] = portBase[0];
    port_path_[1] = portBase[1];
    // Port lock files of the ports this device's interfaces use.
    const int firstPort = swapped_ ? 1 : 0;
    const qvn_net_device* legs[2] = {primary_.get(), secondary_.get()};
    for (int leg = 0; leg < 2; ++leg) {
        if (legs[leg] == nullptr) {
            continue;
        }
        const int port = leg == 0 ? firstPort : 1 - firstPort;
        // The file name contains the pipe number claimed above, so the truncation clears a claim
        // left by an earlier user of that number. Claiming the pipe has to come first.
        port_lock_[port] = std::make_unique<fd_member>(port_path_[port], O_CREAT | O_RDWR | O_TRUNC, 0666, true);
        if (port_lock_[port]->fd() < 0) {
            CFG_LOG(Error, "failed to open(%s): %d", port_path_[port].c_str(), port_lock_[port]->error());
            return false;
        }
    }
    // Pipe clock.
    std::uint32_t clock = c_default_pipe_clock;
    if (!main->system_dir.empty()) {
        std::string dir = main->system_dir;
        if (fs_find_child(dir, "brimlow_system_info", false)) {
            std::uint32_t found = 0;
            // Receivers prefer their own clock file and fall back to the one senders use. A
            // missing or invalid file reads as 0, which leaves the default clock in place.
            if (receive_) {
                found = readClockFile(dir + "/rx_core_clk_frequency");
            }
            if (found == 0) {
                found = readClockFile(dir + "/tx_pcg_clk_frequency");
            }
            if (found != 0) {
                clock = found;
            }
        }
    }
    {
        flock_local hold(direction_lock_.get());
        pipe_ = std::make_unique<n6k_st2110>(pipe_index_, receive_, &media_, clock, card_->pipe_window());
    }
    if (!pipe_ || pipe_->pipe() < 0) {
        CFG_LOG(Error, "failed to create ST2110");
        return false;
    }
    if (trace_) {
        pipe_->set_trace(true);
    }
    essence_index_ = pipe_->add_essence_offset(pipe_index_, nullptr);
    // Bandwidth: the payload plus each packet's headers, per period.
    const double payload = pipe_->payload_size() > 0 ? pipe_->payload_size() : 1200.0;
    // A partly filled last packet still costs full headers, hence the rounding up. Ancillary
    // streams are counted as one packet per period.
    const double packets = per_packet_ ? 1.0 : std::ceil(static_cast<double>(buffer_bytes_) / payload);
    const double overhead = packets * kPacketOverheadBytes;
    // Bits per second, with period_ in milliseconds. 5184000 bytes in 1200-byte payloads make 4320
    // packets and 285120 header bytes; 5469120 bytes sixty times a second come to 2625177600 bit/s
    // at ratio 1.
    bandwidth_ = ratio * ((overhead + static_cast<double>(buffer_bytes_)) * 8.0 * 1000.0) / period_;
    if (bandwidth_ > max_bandwidth_) {
        CFG_LOG(Error, "Too big bps");
        return false;
    }
    if (per_packet_) {
        std::weak_ptr<int> alive = alive_;
        media_device_zir<IF>* self = this;
        const auto rate = media_.params.anc_frame_rate;
        // The engine may still hold this callback when the device goes away, so it captures only a
        // weak reference to alive_. Once that has expired it answers true, which tells the engine
        // the entry was taken, and self is not touched.
        auto callback = [self, alive](std::uint8_t iface, std::uint16_t index) -> bool {
            auto token = alive.lock();
            if (!token) {
                return true;
            }
            return self->anc_packet(iface, index);
        };
        if (card_->anc->create_pipe_instance(static_cast<std::uint8_t>(pipe_index_), receive_, rate, callback) != 0) {
            CFG_LOG(Error, "failed to create ANC pipe");
            return false;
        }
        card_->client->register_process_data(receive_, static_cast<std::uint8_t>(media_.media_type),
                                             static_cast<std::uint16_t>(pipe_index_),
                                             zir_anc_macOS_base::get_bit_positon_epcpls(rate));
        registered_ = true;
    } else {
        // One ring holds c_wb_max_num entries, and two-buffer ProRes uses a different entry size.
        // The n6k_dma object below must be given the same prores_ value so that both agree on the
        // layout.
        const std::uint32_t wbSize = static_cast<std::uint32_t>(
            (prores_ == 2 ? n6k_dma::c_wb_size_r2 : n6k_dma::c_wb_size) * n6k_dma::c_wb_max_num);
        const std::uint32_t wbId = kFirstBufferId + static_cast<std::uint32_t>(essence_index_);
        if (card_->allocate(wbId, wbSize, 1) != 0) {
            CFG_LOG(Error, "writeback buffer allocation failed");
            return false;
        }
        zirDriverClient::dextBuffer wb;
        if (card_->client->get_buffer(wbId, wb) != 0 || wb.elements.empty()) {
            CFG_LOG(Error, "writeback buffer get failed");
            return false;
        }
        // Only the element of the requested id is the ring; anything else
        // the driver answered is not used.
        if (wb.elements.size() != 1 || wb.elements[0].size < wbSize) {
            CFG_LOG(Error, "writeback buffer get failed");
            return false;
        }
        n6k_dma::memory_info memory{wb.elements[0].user_address, wb.elements[0].device_address,
                                    wb.elements[0].size};
        dma_ = std::make_unique<n6k_dma>(pipe_index_, receive_, audio_, card_->dma_window(), memory,
                                         static_cast<std::int8_t>(prores_));
        if (!dma_->ready()) {
            CFG_LOG(Error, "failed to init DMA");
            return false;
        }
        if (trace_) {
            dma_->set_trace(true);
        }
        // A divided frame is moved as separate slices, so size and interval shrink together.
        // 5184000 bytes at 60 per second with divisor 4 gives 1296000 bytes about every 4166667
        // ns. alloc_device_buffers later reads this transfer size.
        dma_->set_transfer_size(buffer_bytes_ / divisor_);
        dma_->set_descriptor_period(period_ / divisor_ * 1e6);
        dma_->set_frame_divisor(static_cast<std::int8_t>(divisor_));
        // Only the format 2 branch sets a limit other than 32, so the limit doubles as the JPEG XS
        // marker. Giving another format its own limit would switch this mode on for it as well.
        if (pipeLimit != 32) {
            dma_->set_jpegxs(true);
        }
        card_->client->register_process_data(receive_, static_cast<std::uint8_t>(media_.media_type),
                                             static_cast<std::uint16_t>(pipe_index_), 0);
        registered_ = true;
    }
    qvn::log(kCategory, qvn::LogType::Info, "[%d] qvn_zir_device::%s(): %s created", __LINE__, "init_media_config",
             name_.c_str());
    return true;
}

// ---- Port accounting -----------------------------------------------------------------

template <class IF>
bool media_device_zir<IF>::use_if_resource()
{
    // Checks this stream against the live claims on each enabled port and then publishes its own.
    // Both ports are checked before anything is written, so a conflict on the second leaves no
    // claim on the first. The addresses come from ip_, so ip_config has to run before it.
    if (!direction_lock_) {
        DEV_LOG(Error, "not configured");
        return false;
    }
    const std::string dir = fs_dirname(direction_lock_->path());
    const std::string file = fs_basename(direction_lock_->path());
    const qvn_net_device* legs[2] = {primary_.get(), secondary_.get()};
    zir_port_claim mine[2];
    for (int p = 0; p < 2; ++p) {
        if (!ip_.enabled[p]) {
            continue;
        }
        const int port = swapped_ ? 1 - p : p;
        mine[p].bandwidth = bandwidth_;
        mine[p].vlan = legs[p] ? legs[p]->vlan_id : -1;
        mine[p].dst_addr = ip_.dst_addr[p];
        mine[p].dst_port = ip_.dst_port[p];
        // A receiver claims the source it was configured to listen to, while a sender claims the
        // address of the interface it sends from.
        mine[p].src_addr = receive_ ? ip_.src_addr[p] : (legs[p] ? legs[p]->address : 0);
        mine[p].src_port = ip_.src_port[p];
        std::vector<std::string> entries;
        fs_find_children(dir, file + (port == 0 ? "-p-" : "-s-"), entries);
        // The stream's own share is taken off first, then that of each live claim. Filling the
        // port exactly is allowed; only a negative remainder is refused.
        double remaining = max_bandwidth_ - bandwidth_;
        for (const std::string& entry : entries) {
            if (entry == port_path_[port]) {
                continue;
            }
            {
                // A claim counts only while its owner holds the file lock, so being able to lock
                // the file means the text in it is stale. The inner scope releases the probe
                // before the next step.
                flock_member probe(entry, this);
                if (probe.locked()) {
                    continue;  // no live device holds it
                }
            }
            std::string text;
            {
                platform::base::InputFile in(entry);
                char buffer[kZirMaxPortClaimBytes + 1] = {};
                in.read(buffer, sizeof buffer - 1);
                text.assign(buffer, static_cast<std::size_t>(in.gcount()));
            }
            zir_port_claim other;
            if (!zir_parse_port_claim(text, other)) {
                // A file being rewritten by its owner, or not one of ours:
                // it cannot be compared, so its port share is unknown.
                DEV_LOG(Default, "unreadable port lock file: %s", entry.c_str());
                // Such a claim is left out of both the bandwidth sum and the conflict test.
                continue;
            }
            remaining -= other.bandwidth;
            if (remaining < 0) {
                qvn::log(kCategory, qvn::LogType::Error, "[%d] qvn_zir_device::%s[%s](): bindwidth over", __LINE__,
                         "use_if_resource", name_.c_str());
                return false;
            }
            const zir_port_claim& me = mine[p];
            // Two streams may share a port if at least one of these fields tells them apart. A
            // zero port on either side matches any port, and so does a zero source address for
            // receivers. Two receivers with the same VLAN, destination and ports therefore
            // conflict when one of them accepts any source.
            const bool distinct =
                other.vlan != me.vlan || (other.dst_addr != 0 && other.dst_addr != me.dst_addr) ||
                (other.dst_port != 0 && me.dst_port != 0 && other.dst_port != me.dst_port) ||
                (receive_ ? (other.src_addr != 0 && me.src_addr != 0 && other.src_addr != me.src_addr)
                          : other.src_addr != me.src_addr) ||
                (other.src_port != 0 && me.src_port != 0 && other.src_port != me.src_port);
            if (!distinct) {
                qvn::log(kCategory, qvn::LogType::Error, "[%d] qvn_zir_device::%s[%s](): setting conflicted: %s",
                         __LINE__, "use_if_resource", name_.c_str(), fs_basename(entry).c_str());
                return false;
            }
        }
    }
    for (int p = 0; p < 2; ++p) {
        if (!ip_.enabled[p]) {
            continue;
        }
        const int port = swapped_ ? 1 - p : p;
        if (!port_lock_[port] || port_lock_[port]->fd() < 0) {
            continue;
        }
        const int fd = port_lock_[port]->fd();
        const std::string text = zir_port_claim_text(mine[p]);
        // Truncating first keeps the tail of a longer old claim from surviving behind a shorter
        // one. The text is written before the lock is taken, because others read the file only
        // once it is locked. On failure the port claimed in an earlier round is released too.
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
            DEV_LOG(Error, "failed to write(%s): %d", port_path_[port].c_str(), errno);
            release_if_resource();
            return false;
        }
        // Held on the device's own descriptor (the file's only user in this
        // process) until stop, which may run on another thread than start.
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        port_held_[port] = true;
    }
    return true;
}

// Unlocks only the ports marked as held, so repeated calls from stop, detach and the destructor do
// nothing further. The text stays in the file, but without the lock other devices ignore it.
template <class IF>
void media_device_zir<IF>::release_if_resource()
{
    for (int port = 0; port < 2; ++port) {
        if (port_held_[port] && port_lock_[port] && port_lock_[port]->fd() >= 0) {
            ::flock(port_lock_[port]->fd(), LOCK_UN);
        }
        port_held_[port] = false;
    }
}

// Turns a slot index from the ancillary engine into the packet's address and passes it to
// packet_callback. The result tells the engine whether the entry was taken; it is false without a
// card, for a bad index or when no callback is set.
template <class IF>
bool media_device_zir<IF>::anc_packet(std::uint8_t iface, std::uint16_t index)
{
    if (!card_ || !card_->client) {
        return false;
    }
    const auto rxMedia = card_->client->get_anc_buffer(zirDriverClient::anc_rx_media);
    const auto& boot = card_->client->boot_config();
    // Valid slots run from 0 to rx_slot_count - 1. The index arrives from the write-back ring and
    // is used for address arithmetic below, so it must be checked first.
    if (index >= boot.rx_slot_count) {
        qvn::log(kCategory, qvn::LogType::Error, "[%d] qvn_zir_device::%s[%s]() Over writeback index=%u max=%u",
                 __LINE__, "operator()", name_.c_str(), static_cast<unsigned>(index),
                 static_cast<unsigned>(boot.rx_slot_count));
        return false;
    }
    if (!this->packet_callback) {
        return false;
    }
    const std::uint8_t i = iface;
    // Slots lie back to back in the receive media buffer: with a slot size of 2048, index 3 starts
    // 6144 bytes in. The cast makes the multiplication run at pointer width.
    const std::size_t address = rxMedia.user_address + static_cast<std::size_t>(boot.slot_size0) * index;
    return this->packet_callback(i, address);
}

// The member bodies are defined in this source file, so code exists only for the two interface
// types instantiated here. A further type needs its own line, or its users will not link.
template class media_device_zir<qvn_media_device_if_rx>;
template class media_device_zir<qvn_media_device_if_tx>;
