#include "streaming/zir/plugin/media_device_zir_macOS.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "streaming/core/frame/qvn_log.h"
#include "streaming/core/system/qvn_fs.h"
#include "streaming/core/system/system_macOS.h"
#include "streaming/core/time/qvn_time.h"
#include "streaming/zir/fpga/n6k_dma.h"
#include "streaming/zir/fpga/n6k_st2110.h"
#include "streaming/core/util/qvn_finally.h"
#include "streaming/zir/device/media_device_zir_rx.h"
#include "streaming/zir/plugin/qvn_media_device.h"

namespace {

constexpr const char* kCategory = "zir";

// The clock's fallback while cards are open: the last good reading and the
// steady-clock instant it was taken, so that a read the list lock or the
// registers refuse still yields a time that moves on.
std::atomic<bool> g_cards_open{false};
std::atomic<std::uint64_t> g_last_tai{0};
std::atomic<std::int64_t> g_last_steady{0};

std::int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Undoes whatever open built of each card, also of a card whose open
// stopped half way: interrupt fan-out, ancillary-data engine (its threads),
// BAR mapping, DMA buffers, driver connection (its interrupt thread).
void closeCards(zir_plugin_state& state)
{
    for (auto& card : state.cards) {
        if (card->client) {
            {
                std::lock_guard<std::mutex> hold(card->client->callback_mutex);
                card->client->callback = nullptr;
            }
            card->anc.reset();
            if (card->bar_address != 0) {
                card->client->unmap(card->bar_address);
            }
            card->bar = platform::iokit::MappedBar();
            card->client->free_buffer();
            card->client->close();
            card->client.reset();
        }
    }
    state.cards.clear();
}

// The lock directory below the user's private runtime folder: private to
// the user (or to the configured group, as its parent), never world-writable.
void createLockDirectory(const std::string& dir)
{
    if (dir.empty()) {
        qvn::log(kCategory, qvn::LogType::Error, "[%d]%s(): Error creating directory: %s", __LINE__,
                 "createDirectoryIfNotExists", "(no private runtime folder)");
        return;
    }
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) {
        struct stat parent{};
        mode_t mode = 0700;
        if (::stat(fs_dirname(dir).c_str(), &parent) == 0) {
            mode = parent.st_mode & 02770;
        }
        if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
            qvn::log(kCategory, qvn::LogType::Error, "[%d]%s(): Error creating directory: %s", __LINE__,
                     "createDirectoryIfNotExists", dir.c_str());
        } else {
            ::chmod(dir.c_str(), mode);
        }
    } else if (!S_ISDIR(st.st_mode)) {
        qvn::log(kCategory, qvn::LogType::Error, "[%d]%s(): %s exists, but it is not a directory.", __LINE__,
                 "createDirectoryIfNotExists", dir.c_str());
    }
}

int initMediaDevices(zir_plugin_state& state, const zirDriverClient::ClientList& clients, std::uint8_t count)
{
    const std::string lockDir = getTemporaryDirectory_qvn();
    for (std::size_t i = 0; i < count; ++i) {
        auto card = std::make_shared<media_device_zir_macOS>();
        state.cards.push_back(card);
        card->client = zirDriverClient::get_class_sptr_iterator(clients, static_cast<std::uint8_t>(i),
                                                                 kZirSt2110FunctionId);
        if (!card->client || card->client->open(true) != 0) {
            qvn::log(kCategory, qvn::LogType::Error, "[%d]%s(): Fail open dext index=%zu func=%u", __LINE__,
                     "init_media_device_macOS", i, unsigned{kZirSt2110FunctionId});
            if (card->client) {
                card->client.reset();
            }
            return -1;
        }
        std::uint64_t address = 0;
        std::uint64_t size = 0;
        if (card->client->map_pci(card->client->get_register_bar(), &address, &size) != 0) {
            qvn::log(kCategory, qvn::LogType::Error, "[%d]%s(): map_pci st2110 index=%zu func=%u", __LINE__,
                     "init_media_device_macOS", i, unsigned{kZirSt2110FunctionId});
            return -1;
        }
        card->bar_address = address;
        card->bar_size = size;
        card->bar = zirDriverClient::register_accessor(address);
        std::uint32_t capability = 0;
        card->bar.tryRead32(kZirCapabilityRegister, &capability);
        card->new_tai_registers = (capability & kZirNewTaiCapability) != 0;
        card->pipe_register_base = address + kZirPipeRegisterOffset;
        card->dma_register_base = address + kZirDmaRegisterOffset;
        card->lock_dir = lockDir;

        const auto& boot = card->client->boot_config();
        const auto txRing = card->client->get_anc_buffer(zirDriverClient::anc_tx_ring);
        const auto rxRing = card->client->get_anc_buffer(zirDriverClient::anc_rx_ring);
        card->anc = std::make_unique<zir_anc_macOS_base>(
            reinterpret_cast<volatile std::uint8_t*>(txRing.user_address),
            reinterpret_cast<volatile std::uint8_t*>(rxRing.user_address), boot.tx_slot_count, boot.rx_slot_count);
        // The hooks hold the driver client (not the card record, which owns
        // the engine and so the hooks themselves).
        std::shared_ptr<zirDriverClient> client = card->client;
        card->anc->register_func_set_descriptor([client](bool is_rx, std::uint32_t& n, std::uint64_t* d) {
            return client->set_descriptor_anc(is_rx, n, d);
        });
        card->anc->register_func_get_epoch_time([client](std::uint64_t* t) { return client->get_ptp_epoch_time(t); });
        card->anc->register_func_read_pci([client](std::uint64_t offset, std::uint64_t* v) {
            return client->read_pci64(client->get_register_bar(), offset, v);
        });
        card->anc->register_func_wrtie_pci([client](std::uint64_t offset, std::uint32_t& v) {
            return client->write_pci32(client->get_register_bar(), offset, v);
        });
        card->anc->configuration();
        card->init_callback();
        if (card->client->device_config().ptp_selected != 0) {
            state.clock_card = static_cast<std::uint32_t>(i);
        }
    }
    return 0;
}

int initHpsClients(zir_plugin_state& state)
{
    for (const auto& card : state.cards) {
        const auto& conf = card->client->device_config();
        if (conf.hps_ip == 0) {
            continue;
        }
        auto client = std::make_shared<hpsClient>();
        state.hps_clients.push_back(client);
        const std::string address = hpsClient::convert2string(conf.hps_ip);
        if (client->open_config(address, std::to_string(conf.hps_port & 0xFFFF), true) != 0) {
            qvn::log(kCategory, qvn::LogType::Error, "[%d]%s(): Fail Connect ip=%s", __LINE__, "init_hps_client",
                     address.c_str());
            std::cerr << "Fail Connect ip=" << address << std::endl;
            return -1;
        }
    }
    return 0;
}

}  // namespace

zir_plugin_state& zir_plugin()
{
    static zir_plugin_state state;
    return state;
}

media_device_zir_macOS::~media_device_zir_macOS()
{
    // A record destroyed without a close (at process exit) first stops the
    // interrupt fan-out that points at it, then its engine's threads.
    if (client) {
        std::lock_guard<std::mutex> hold(client->callback_mutex);
        client->callback = nullptr;
    }
    anc.reset();
}

std::int32_t media_device_zir_macOS::allocate(std::uint32_t id, std::uint32_t element_size, std::uint32_t depth)
{
    if (!client) {
        qvn::log(kCategory, qvn::LogType::Error, "[%d] qvn_zir_tx::%s[%s](): Not open device", __LINE__, "allocate",
                 name_.c_str());
        return -1;
    }
    return client->allocate_buffer(id, element_size, depth);
}

std::int32_t media_device_zir_macOS::free(std::uint32_t id)
{
    if (!client) {
        qvn::log(kCategory, qvn::LogType::Error, "[%d] qvn_zir_tx::%s[%s](): Not open device", __LINE__, "free",
                 name_.c_str());
        return -1;
    }
    return client->free_buffer(id);
}

void media_device_zir_macOS::init_callback()
{
    media_device_zir_macOS* self = this;
    std::lock_guard<std::mutex> hold(client->callback_mutex);
    client->callback = [self](zirDriverClient::callback_info info) {
        if (!self->anc || info.count == 0) {
            return;
        }
        switch (info.args[0]) {
        case 56: {
            const auto value = static_cast<std::uint32_t>(info.args[1]);
            self->anc->wakeup_thread_writebackRX(value);
            break;
        }
        case 52: {
            const auto value = static_cast<std::uint32_t>(info.args[1]);
            self->anc->wakeup_thread_writebackTX(value);
            break;
        }
        case 6:
            self->anc->wakeup_thread_freqThread(info.args);
            break;
        default:
            break;
        }
    };
}

bool media_device_zir_macOS::read_tai(std::uint64_t& ns)
{
    if (!bar.valid()) {
        return false;
    }
    if (new_tai_registers) {
        std::uint64_t value = 0;
        if (bar.tryRead64(kZirTaiRegister, &value) != kIOReturnSuccess) {
            return false;
        }
        ns = (value >> 32) * 1000000000ull + (value & 0xFFFFFFFFu);
        return ns != 0;
    }
    std::lock_guard<std::mutex> hold(clock_mutex_);
    std::uint32_t high = 0, low = 0, nanos = 0;
    if (bar.tryWrite32(kZirPtpLatchRegister, kZirPtpLatch) != kIOReturnSuccess ||
        bar.tryRead32(kZirPtpSecondsHigh, &high) != kIOReturnSuccess ||
        bar.tryRead32(kZirPtpSecondsLow, &low) != kIOReturnSuccess ||
        bar.tryRead32(kZirPtpNanoseconds, &nanos) != kIOReturnSuccess) {
        return false;
    }
    ns = ((static_cast<std::uint64_t>(high) << 32) | low) * 1000000000ull + nanos;
    return ns != 0;
}

namespace {

// The open, with the list lock held exclusively and the plug-in closed.
std::int32_t openCardsLocked(zir_plugin_state& state)
{
    const zirDriverClient::ClientList clients = zirDriverClient::enumerateDevices("zirPCIService");
    const std::uint8_t count = zirDriverClient::get_pci_function_count(clients, kZirSt2110FunctionId);
    if (count == 0) {
        qvn::log(kCategory, qvn::LogType::Error, "[%d]%s(): Fail enumerateDevices=%u id=%u", __LINE__,
                 "plugin_open_device", 0u, unsigned{kZirSt2110FunctionId});
        return -1;
    }
    createLockDirectory(getTemporaryDirectory_qvn());
    state.clock_card = 0;
    // Whatever a failed open built is undone, last built first: the HPS
    // clients (their alive and polling threads), then the cards.
    bool done = false;
    qvn_finally undo;
    undo += [&state, &done] {
        if (!done) {
            closeCards(state);
            state.clock_card = 0;
        }
    };
    undo += [&state, &done] {
        if (!done) {
            state.hps_clients.clear();
        }
    };
    if (initMediaDevices(state, clients, count) != 0 || initHpsClients(state) != 0) {
        return -1;
    }
    done = true;
    state.opened = true;
    // The first reading is taken here, under the open's lock, so that a
    // clock read racing this open's end still finds card time to carry on.
    std::uint64_t first = 0;
    const std::uint32_t clock = state.clock_card < state.cards.size() ? state.clock_card : 0;
    if (!state.cards[clock]->read_tai(first)) {
        first = 0;
    }
    g_last_steady = steadyNs();
    g_last_tai = first;
    g_cards_open = true;
    return 0;
}

// The close, with the list lock held exclusively and the plug-in opened.
void closeCardsLocked(zir_plugin_state& state)
{
    // Devices still alive stop their DMA and let go of the cards first: the
    // buffers freed below are those their channels write.
    zir_detach_all_devices();
    closeCards(state);
    state.hps_clients.clear();
    state.opened = false;
    g_cards_open = false;
}

bool anyDriverLost(zir_plugin_state& state)
{
    for (const auto& card : state.cards) {
        if (card->client && card->client->connection_lost()) {
            return true;
        }
    }
    return false;
}

// The cards were opened through a driver host that has gone: they are
// opened again through the host that runs now, the old host's devices
// detached first as a close does. Without a host the plug-in stays closed
// and the next device asked for tries again.
void reopenIfDriverLost(zir_plugin_state& state)
{
    {
        std::shared_lock<std::shared_mutex> lock(state.list_lock);
        if (!state.reopen_pending && !(state.opened && anyDriverLost(state))) {
            return;
        }
    }
    std::unique_lock<std::shared_mutex> lock(state.list_lock);
    if (state.opened) {
        if (!anyDriverLost(state)) {
            return;
        }
        qvn::log(kCategory, qvn::LogType::Default,
                 "[%d]%s(): the driver host of the cards has gone: opening them again", __LINE__,
                 "plugin_new_media_device_zir");
        closeCardsLocked(state);
        state.reopen_pending = true;
    }
    if (state.reopen_pending && openCardsLocked(state) == 0) {
        state.reopen_pending = false;
    }
}

}  // namespace

std::int32_t plugin_open_device(std::string)
{
    zir_plugin_state& state = zir_plugin();
    std::unique_lock<std::shared_mutex> lock(state.list_lock);
    if (state.opened) {
        return 0;
    }
    const std::int32_t result = openCardsLocked(state);
    if (result == 0) {
        state.reopen_pending = false;
    }
    return result;
}

std::int32_t plugin_close_device()
{
    zir_plugin_state& state = zir_plugin();
    std::unique_lock<std::shared_mutex> lock(state.list_lock);
    state.reopen_pending = false;
    if (!state.opened) {
        return 0;
    }
    closeCardsLocked(state);
    return 0;
}

void plugin_log_trace_on_zir(bool on)
{
    zir_plugin().trace = on;
    n6k_st2110::c_log_trace_on = on;
    n6k_dma::c_log_trace_on = on;
}

qvn_epoch_func_t plugin_get_epoch_func_ptr()
{
    return &get_ptp_epoch_time;
}

qvn_media_device_if* plugin_new_media_device_zir(qvn_net_device* primary, qvn_net_device* secondary, qvn_io_type_t io,
                                                 qvn_media_config* config)
{
    reopenIfDriverLost(zir_plugin());
    std::unique_ptr<qvn_media_device_if> device;
    if (io == QVN_IO_RECEIVE) {
        if (zir_plugin().trace) {
            qvn::log(kCategory, qvn::LogType::Debug, "[%d] [%s]()", __LINE__, "media_device_zir_rx");
        }
        device = std::make_unique<media_device_zir_rx>(primary, secondary);
    } else {
        device.reset(new_media_device_zir_tx(primary, secondary));
    }
    if (!device || !device->init_media_config(config)) {
        return nullptr;
    }
    return device.release();
}

std::uint64_t get_ptp_epoch_time(void*)
{
    zir_plugin_state& state = zir_plugin();
    std::uint64_t ns = 0;
    bool good = false;
    try {
        std::shared_lock<std::shared_mutex> lock(state.list_lock, std::try_to_lock);
        if (lock.owns_lock() && !state.cards.empty()) {
            const std::uint32_t index = state.clock_card < state.cards.size() ? state.clock_card : 0;
            good = state.cards[index]->read_tai(ns);
        }
    } catch (...) {
        // The library's clock is called from every thread; it never throws.
        good = false;
    }
    if (good) {
        g_last_tai = ns;
        g_last_steady = steadyNs();
        return ns;
    }
    if (!g_cards_open) {
        return 0;
    }
    // A card is open but this read failed (list busy, register refused,
    // clock not running): carry the last reading on, so that no caller sees
    // a jump back. Before the first good reading there is no card time to
    // carry on, and the system time is another time base that a stream
    // must never mix with the card's: 0, as with no card.
    const std::uint64_t last = g_last_tai;
    if (last == 0) {
        return 0;
    }
    return last + static_cast<std::uint64_t>(std::max<std::int64_t>(0, steadyNs() - g_last_steady));
}

std::int32_t get_ptp_sm_fromHPS(void* out)
{
    zir_plugin_state& state = zir_plugin();
    std::shared_lock<std::shared_mutex> lock(state.list_lock, std::try_to_lock);
    if (!lock.owns_lock() || state.hps_clients.empty() || out == nullptr) {
        return -1;
    }
    hps_ptp_sm sm;
    const int result = state.hps_clients.front()->get_hps_ptp_sm_backgroud(sm);
    if (result != 0) {
        return result;
    }
    auto* target = static_cast<qvn_ptp_sm_t*>(out);
    target->current_local_offset = sm.currentLocalOffset;
    target->jump_seconds = sm.jumpSeconds;
    target->time_of_next_jump = sm.timeOfNextJump;
    target->time_of_next_jam = sm.timeOfNextJam;
    target->time_of_previous_jam = sm.timeOfPreviousJam;
    target->previous_jam_local_offset = sm.previousJamLocalOffset;
    target->dst_at_next_discontinuity = sm.dst_at_next_discontinuity ? 1 : 0;
    target->leap_second_jump = sm.leapSecondJump ? 1 : 0;
    target->drop_frame = sm.drop_frame ? 1 : 0;
    target->master_locking_status = sm.masterLockingStatus ? 1 : 0;
    return 0;
}

std::string getTemporaryDirectory_qvn()
{
    const std::string dir = getTemporaryDirectory();
    return dir.empty() ? std::string() : dir + "qvn";
}

std::string getTemporaryDirectory_config()
{
    const std::string dir = getTemporaryDirectory();
    return dir.empty() ? std::string() : dir + "hps_boot.json";
}

namespace {

// `candidate` resolved and ending in "/" when it is an absolute path to a
// folder of this user's that nobody else can write into; empty otherwise.
std::string userPrivateFolder(const char* candidate)
{
    if (candidate == nullptr || candidate[0] != '/') {
        return std::string();
    }
    // Resolved, so that the folder checked is the folder used, whatever
    // links lead to it.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(candidate, nullptr), &std::free);
    struct stat st{};
    if (!resolved || ::stat(resolved.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::string();
    }
    std::string dir = resolved.get();
    if (dir.back() != '/') {
        dir += '/';
    }
    return dir;
}

}  // namespace

std::string getDarwinUserTempDir()
{
    // The per-user temporary folder is what the user's session names: its
    // TMPDIR, else the login session's runtime folder (/run/user/UID). A
    // shared folder such as /tmp is no per-user folder and is passed over.
    // secure_getenv: a set-user-ID caller takes no folder from whoever
    // started it.
    for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
        const std::string dir = userPrivateFolder(::secure_getenv(name));
        if (!dir.empty()) {
            return dir + "qvn";
        }
    }
    return std::string();
}

std::uint32_t ipStringToUint32(const std::string& text)
{
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) {
        return 0;
    }
    return ntohl(address.s_addr);
}
