/*
 * Finds the functions of the cards, opens a connection to each and turns method calls into
 * selector calls that carry fixed-size records. A wrapper fills a record, sends it and copies the
 * reply out on success. Memory is mapped in two steps, a naming and then a request, which
 * mapMutex_ keeps together; DMA and ancillary buffers build on that. open(true) also starts a
 * thread that registers callbak_dext and runs a loop until close() stops it. close() then gives up
 * the connection and forgets the mappings made through it; a zero connection_ marks a closed
 * client.
 */
#include "driver-client/zirDriverClient.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <type_traits>

#include "driver-client/client_log.h"

namespace iokit = platform::iokit;

// Being inline, the namespace becomes part of the linker symbols while callers go on writing plain
// zirDriverClient.
inline namespace ZIR_DRIVER_CLIENT_BUILD_NS {

namespace {

// Key of a BAR in the token table.
constexpr std::uint64_t kBarKeyBase = 0xFFFFFFFF00000000ull;

std::uint64_t processId()
{
    return static_cast<std::uint64_t>(::getpid());
}

// Puts the id in the upper half and the index in the lower, so each pair has its own key: id 2,
// index 3 gives 0x0000000200000003.
std::uint64_t elementKey(std::uint32_t id, std::uint32_t index)
{
    return (static_cast<std::uint64_t>(id) << 32) | index;
}

}  // namespace

// ---- Construction and enumeration ------------------------------------------

zirDriverClient::zirDriverClient(std::uint8_t functionId, iokit::ConnectionHandle connection)
    : functionId_(functionId), connection_(connection)
{
    // A failed read leaves its record zero; the client is still usable.
    load_boot_conf(bootConf_);
    // Both records are snapshots. set_device_conf sends new values to the driver without changing
    // deviceConf_, so the look-ups by card or address see them only in clients enumerated later.
    get_device_conf(deviceConf_);
}

// The interrupt thread holds a plain pointer to this object as its callback context, so it has to
// be joined before any member goes away. close() does that on the normal path; the call further
// down covers a client whose connection was already zero.
zirDriverClient::~zirDriverClient()
{
    if (connection_.load() != 0 && close() != 0) {
        // close() keeps the connection when the driver refuses; nobody can
        // use it after the last owner went, so release it here rather than
        // leak the descriptor. The driver frees what the process still owns.
        const iokit::ConnectionHandle connection = connection_.exchange(0);
        if (connection != 0) {
            iokit::serviceClose(connection);
        }
    }
    stopInterruptThread();
    std::lock_guard lock(bufferMutex_);
    buffers_.clear();
}

// Tries each service first as pf0_st2110_id and then as pf1_cpeng_id, and the type that opened
// becomes the client's function id. A service that opens as neither is left out, so a position in
// the result is not a service number. A failed search is logged and gives an empty list; a null
// name is searched for as an empty string.
zirDriverClient::ClientList zirDriverClient::enumerateDevices(const char* serviceName)
{
    ClientList clients;
    const char* name = serviceName != nullptr ? serviceName : "";
    std::vector<iokit::ServiceInfo> services;
    const IOReturn status = iokit::getMatchingServices(name, &services);
    if (status != kIOReturnSuccess) {
        ZDC_LOG("Unable to find service for identifier with error: 0x%08x. name=%s",
                static_cast<unsigned>(status), name);
        return clients;
    }
    for (const iokit::ServiceInfo& service : services) {
        iokit::ConnectionHandle connection = 0;
        std::uint8_t type = pf0_st2110_id;
        if (iokit::serviceOpen(service, pf0_st2110_id, &connection) != kIOReturnSuccess || connection == 0) {
            type = pf1_cpeng_id;
            connection = 0;
            if (iokit::serviceOpen(service, pf1_cpeng_id, &connection) != kIOReturnSuccess || connection == 0) {
                continue;
            }
        }
        try {
            clients.push_back(std::shared_ptr<zirDriverClient>(new zirDriverClient(type, connection)));
        } catch (const std::exception&) {
            iokit::serviceClose(connection);
        }
    }
    return clients;
}

// ---- Look-ups -----------------------------------------------------------------

zirDriverClient* zirDriverClient::get_class_ptr_iterator(const ClientList& list, std::uint8_t n,
                                                         std::uint8_t funcId)
{
    // The pointer owns nothing. It stays valid only while the list or another shared_ptr keeps the
    // client.
    return get_class_sptr_iterator(list, n, funcId).get();
}

// Counts only the clients of the wanted type, starting at zero. With types 0x16, 0x17, 0x16, 0x17
// in the list, n = 1 and funcId = 0x16 give the third entry. Null entries are skipped, and no
// match is logged and gives null.
std::shared_ptr<zirDriverClient> zirDriverClient::get_class_sptr_iterator(const ClientList& list, std::uint8_t n,
                                                                         std::uint8_t funcId)
{
    std::uint8_t matched = 0;  // counts modulo 256
    for (const auto& client : list) {
        if (client && client->functionId_ == funcId) {
            if (matched == n) {
                return client;
            }
            ++matched;
        }
    }
    ZDC_LOG("Fail get_class_ptr_array index=%u func_id=%u", static_cast<unsigned>(n), static_cast<unsigned>(funcId));
    return {};
}

// Matches the PCI function number from the boot record. The _FuncId look-ups compare the
// connection type instead, so the two kinds of number must not be mixed up.
zirDriverClient* zirDriverClient::get_class_ptr_ByPciId(const ClientList& list, std::uint8_t cardIndex,
                                                        std::uint8_t funcNumber)
{
    for (const auto& client : list) {
        if (client && client->deviceConf_.card_index == cardIndex && client->bootConf_.function == funcNumber) {
            return client.get();
        }
    }
    ZDC_LOG("Fail get_class_ptr_ByPciId device_id=%u funcNumber=%u", static_cast<unsigned>(cardIndex),
            static_cast<unsigned>(funcNumber));
    return nullptr;
}

namespace {

// Leaves the logging to its callers, so that each of them names itself in the message.
std::shared_ptr<zirDriverClient> findByCardAndFunction(const zirDriverClient::ClientList& list,
                                                       std::uint8_t cardIndex, std::uint8_t funcId)
{
    for (const auto& client : list) {
        if (client && client->device_config().card_index == cardIndex && client->get_function_id() == funcId) {
            return client;
        }
    }
    return {};
}

std::shared_ptr<zirDriverClient> findByIp(const zirDriverClient::ClientList& list, std::uint32_t ip0,
                                          std::uint32_t ip1, std::uint32_t tun)
{
    for (const auto& client : list) {
        if (!client) {
            continue;
        }
        const auto& conf = client->device_config();
        // One equal address is enough, and the first client in list order wins even if a later one
        // matches in more fields. Each argument is compared only with its own field: ip0 is not
        // tried against maceth1.
        if (conf.maceth0 == ip0 || conf.maceth1 == ip1 || conf.hps_ip == tun) {
            return client;
        }
    }
    return {};
}

// Tunnelled cards are told apart by the GUID of their tunnel, others by slot name. A tunnelled and
// a non-tunnelled function never count as the same card. The name is compared over the whole
// array, so bytes behind its terminator matter too.
bool sameCard(const zirDriverClient::boot_conf_t& a, const zirDriverClient::boot_conf_t& b)
{
    if (a.tunnelled != b.tunnelled) {
        return false;
    }
    if (a.tunnelled != 0) {
        return a.tunnel_guid == b.tunnel_guid;
    }
    return std::memcmp(a.slot_name, b.slot_name, sizeof(a.slot_name)) == 0;
}

}  // namespace

zirDriverClient* zirDriverClient::get_class_ptr_ByPciId_FuncId(const ClientList& list, std::uint8_t cardIndex,
                                                               std::uint8_t funcId)
{
    auto client = findByCardAndFunction(list, cardIndex, funcId);
    if (!client) {
        ZDC_LOG("Fail get_class_ptr_ByPciId_FuncId device_id=%u func_id=%u", static_cast<unsigned>(cardIndex),
                static_cast<unsigned>(funcId));
    }
    return client.get();
}

std::shared_ptr<zirDriverClient> zirDriverClient::get_class_sptr_ByPciId_FuncId(const ClientList& list,
                                                                                std::uint8_t cardIndex,
                                                                                std::uint8_t funcId)
{
    auto client = findByCardAndFunction(list, cardIndex, funcId);
    if (!client) {
        ZDC_LOG("Fail get_class_sptr_ByPciId_FuncId device_id=%u func_id=%u", static_cast<unsigned>(cardIndex),
                static_cast<unsigned>(funcId));
    }
    return client;
}

zirDriverClient* zirDriverClient::get_class_ptr_ByIp(const ClientList& list, std::uint32_t ip0, std::uint32_t ip1,
                                                     std::uint32_t tun)
{
    auto client = findByIp(list, ip0, ip1, tun);
    if (!client) {
        ZDC_LOG("Fail get_class_ptr_ByIp ip[0]=%08X ip[1]=%08X tun=%08X", ip0, ip1, tun);
    }
    return client.get();
}

std::shared_ptr<zirDriverClient> zirDriverClient::get_class_sptr_ByIp(const ClientList& list, std::uint32_t ip0,
                                                                      std::uint32_t ip1, std::uint32_t tun)
{
    auto client = findByIp(list, ip0, ip1, tun);
    if (!client) {
        ZDC_LOG("Fail get_class_sptr_ByIp ip[0]=%08X ip[1]=%08X tun=%08X", ip0, ip1, tun);
    }
    return client;
}

// The n-th client of the given type, counted as in get_class_sptr_iterator, decides which card is
// meant. An empty result means that no such client exists.
zirDriverClient::ClientList zirDriverClient::get_SiblingDevice(const ClientList& list, std::uint8_t n,
                                                               std::uint8_t funcId)
{
    ClientList result;
    std::shared_ptr<zirDriverClient> first;
    std::uint8_t matched = 0;
    for (const auto& client : list) {
        if (client && client->functionId_ == funcId) {
            if (matched == n) {
                first = client;
                break;
            }
            ++matched;
        }
    }
    if (!first) {
        ZDC_LOG("Fail get_SiblingDevice index=%u func_id=%u", static_cast<unsigned>(n), static_cast<unsigned>(funcId));
        return result;
    }
    result.push_back(first);
    for (const auto& client : list) {
        if (client && sameCard(client->bootConf_, first->bootConf_)) {
            result.push_back(client);
        }
    }
    return result;
}

// The count is eight bits wide like the index n of the look-ups, so it wraps at 256.
std::uint8_t zirDriverClient::get_pci_function_count(const ClientList& list, std::uint8_t funcId)
{
    std::uint8_t count = 0;
    for (const auto& client : list) {
        if (client && client->functionId_ == funcId) {
            ++count;
        }
    }
    return count;
}

// ---- Selector calls -------------------------------------------------------------

int zirDriverClient::call(std::uint32_t selector, const void* input, std::size_t inputSize, void* output,
                          std::size_t outputSize, int line)
{
    // The handle is loaded once, so the test and the call below use the same value even if close()
    // swaps it to zero in between.
    const iokit::ConnectionHandle connection = connection_.load();
    if (connection == 0) {
        ::zir::driver_client::logError(line, "Not Initialized");
        return -1;
    }
    // Goes in as the capacity of the output record. Calls without an output pass no size at all.
    std::size_t received = outputSize;
    return iokit::connectCallStructMethod(connection, selector, input, inputSize, output,
                                          output != nullptr ? &received : nullptr);
}

// For selectors that must not fall between another thread's ConfigCopy and the memory request that
// depends on it. It takes mapMutex_ itself, so code that already holds that mutex, such as
// mapNamed, must not come through here.
int zirDriverClient::callNamingSensitive(std::uint32_t selector, const void* input, std::size_t inputSize,
                                         void* output, std::size_t outputSize, int line)
{
    std::lock_guard lock(mapMutex_);
    return call(selector, input, inputSize, output, outputSize, line);
}

// Macros rather than functions, so that __LINE__ is the line of the calling method and a "Not
// Initialized" entry points there instead of into call().
#define ZDC_CALL(selector, input, inputSize, output, outputSize) \
    call((selector), (input), (inputSize), (output), (outputSize), __LINE__)
#define ZDC_CALL_NAMING(selector, input, inputSize, output, outputSize) \
    callNamingSensitive((selector), (input), (inputSize), (output), (outputSize), __LINE__)
// For methods that test their arguments or do other work before their first call. The return
// leaves the method that uses the macro, so it fits only methods returning int.
#define ZDC_CHECK_CONNECTION()                 \
    do {                                       \
        if (connection_.load() == 0) {         \
            ZDC_LOG("Not Initialized");        \
            return -1;                         \
        }                                      \
    } while (0)

// ---- Opening and configuration ----------------------------------------------------

int zirDriverClient::init()
{
    // The process id goes along because the driver keeps its registrations per process, not only
    // per connection.
    ziruio_process_id record{processId()};
    return ZDC_CALL_NAMING(ExternalMethodType_ClientOpen, &record, sizeof(record), nullptr, 0);
}

int zirDriverClient::deinit()
{
    ziruio_process_id record{processId()};
    return ZDC_CALL_NAMING(ExternalMethodType_ClientClose, &record, sizeof(record), nullptr, 0);
}

// Announces the process to the driver and, with interrupts, maps the ancillary buffers, starts the
// thread and waits for its registration. Any failure after init() is followed by deinit(), so the
// driver does not keep a half-open client. A refusal by the driver comes back with its own status,
// for example kIOReturnBusy when the process already holds an interrupt registration for this
// function.
int zirDriverClient::open(bool withInterrupts)
{
    if (withInterrupts && is_running()) {
        // One interrupt thread per client; the first open keeps it.
        ZDC_LOG("Interrupt thread already running");
        return -1;
    }
    const int status = init();
    if (status != 0) {
        return status;
    }
    if (!withInterrupts) {
        return 0;
    }
    // A client whose earlier interrupt open failed keeps its ancillary
    // mappings; they are not made twice.
    const int ancStatus = get_anc_buffer(anc_tx_ring).user_address != 0 ? 0 : init_anc_buffer();
    if (ancStatus != 0) {
        // Opening goes on: the ancillary engine is optional for the users
        // that open with interrupts.
        ZDC_LOG("init_anc_buffer failed: 0x%08x", static_cast<unsigned>(ancStatus));
    }
    {
        std::lock_guard lock(mutex_);
        // Cleared before the thread starts. Left over from an earlier open, the flag would end the
        // wait below at once and return the old status.
        setupDone_ = false;
        setupStatus_ = 0;
    }
    if (start_thread() != 0) {
        ZDC_LOG("Failed to start the interrupt thread");
        deinit();
        return -1;
    }
    // The thread reports the end of its set-up once, success or failure, so
    // this wait needs no time limit.
    int setupStatus = 0;
    {
        std::unique_lock lock(mutex_);
        // The predicate also covers a thread that reported before this wait began.
        cv_.wait(lock, [this] { return setupDone_; });
        setupStatus = setupStatus_;
    }
    if (setupStatus != 0) {
        stopInterruptThread();
        deinit();
        return setupStatus;
    }
    return 0;
}

// The join comes first: wake_locked can stop the loop only through runLoop_, so dropping that
// pointer earlier would leave the thread inside run(). With no thread held the join does nothing,
// so failure paths and the destructor may call this freely.
void zirDriverClient::stopInterruptThread()
{
    join_thread();
    std::lock_guard lock(mutex_);
    runLoop_.reset();
    wakePort_ = 0;
}

// Stops the thread, signs off from the driver, then gives up the connection. If the driver refuses
// the sign-off, the connection and its mappings stay and close() can be tried again, but the
// interrupt thread has already ended. A second close after a successful one returns -1.
int zirDriverClient::close()
{
    if (connection_.load() == 0) {
        return -1;
    }
    // The thread cannot join itself, so a close from inside the interrupt callback is refused
    // before anything has changed.
    if (is_worker_thread()) {
        ZDC_LOG("close called on the interrupt thread");
        return -1;
    }
    stopInterruptThread();
    if (deinit() != 0) {
        return -1;
    }
    // The exchange hands the non-zero handle to exactly one caller, so two threads closing
    // together cannot release it twice.
    const iokit::ConnectionHandle connection = connection_.exchange(0);
    if (connection == 0) {
        return -1;  // closed by another thread meanwhile
    }
    iokit::serviceClose(connection);
    // Closing the connection ended every mapping made through it.
    {
        std::lock_guard lock(mapMutex_);
        mappings_.clear();
    }
    {
        // Zeroed entries make a later open(true) see no ancillary mapping and keep get_anc_buffer
        // from returning addresses that have ended.
        std::lock_guard lock(ancMutex_);
        for (auto& entry : ancBuffers_) {
            entry = {};
        }
    }
    return 0;
}

// Once seen, a loss is remembered and stays true even after close(). A client that was closed
// without a loss reports false.
bool zirDriverClient::connection_lost()
{
    if (lost_.load()) {
        return true;
    }
    const iokit::ConnectionHandle connection = connection_.load();
    if (connection == 0 || !iokit::connectionLost(connection)) {
        return false;
    }
    // Several threads may poll at once; the exchange lets only the first of them write the log
    // entry.
    if (!lost_.exchange(true)) {
        ZDC_LOG("Lost the driver %s of function %02x:%02x.%x: the driver host closed the connection",
                ZIRUIO_SERVICE_NAME, static_cast<unsigned>(bootConf_.bus), static_cast<unsigned>(bootConf_.device),
                static_cast<unsigned>(bootConf_.function));
    }
    return true;
}

// Copies field by field, and only on success, so a failed call leaves the caller's record as it
// was. The constructor relies on this for its zero records.
int zirDriverClient::get_device_conf(device_conf& out)
{
    ziruio_device_conf record{};
    const int status = ZDC_CALL(ExternalMethodType_GetDeviceConf, nullptr, 0, &record, sizeof(record));
    if (status == 0) {
        out.card_index = record.card_index;
        out.maceth0 = record.maceth0;
        out.maceth1 = record.maceth1;
        out.hps_ip = record.hps_ip;
        out.hps_port = record.hps_port;
        out.ptp_selected = record.ptp_selected;
    }
    return status;
}

int zirDriverClient::set_device_conf(const device_conf& conf)
{
    ziruio_device_conf record{};
    record.card_index = conf.card_index;
    record.maceth0 = conf.maceth0;
    record.maceth1 = conf.maceth1;
    record.hps_ip = conf.hps_ip;
    // The port is 16 bits wide in the record and wider in device_conf; higher bits are dropped, so
    // 0x12345 is sent as 0x2345.
    record.hps_port = static_cast<std::uint16_t>(conf.hps_port & 0xFFFFu);
    record.ptp_selected = conf.ptp_selected;
    return ZDC_CALL(ExternalMethodType_SetDeviceConf, &record, sizeof(record), nullptr, 0);
}

// Fills the ids that init_anc_buffer maps and the location fields that the look-ups and sameCard
// compare. As in get_device_conf, a failure leaves the caller's record untouched.
int zirDriverClient::load_boot_conf(boot_conf_t& out)
{
    ziruio_boot_conf_t record{};
    const int status = ZDC_CALL(ExternalMethodType_LoadBootConfig, nullptr, 0, &record, sizeof(record));
    if (status == 0) {
        out.rx_media_id = record.rx_media_id;
        out.tx_media_id = record.tx_media_id;
        out.rx_ring_id = record.rx_ring_id;
        out.tx_ring_id = record.tx_ring_id;
        out.rx_slot_count = record.rx_slot_count;
        out.tx_slot_count = record.tx_slot_count;
        out.slot_size0 = record.slot_size0;
        out.slot_size1 = record.slot_size1;
        out.bus = record.bus;
        out.device = record.device;
        out.function = record.function;
        out.tunnelled = record.tunnelled;
        out.reserved = record.reserved;
        out.tunnel_guid = record.tunnel_guid;
        std::memcpy(out.slot_name, record.slot_name, sizeof(out.slot_name));
        // A name that fills all 64 bytes would otherwise run off the end
        // when read as a C string.
        out.slot_name[sizeof(out.slot_name) - 1] = '\0';
    }
    return status;
}

// The version of this library, taken from constants, so it works without a connection.
// get_version_dext asks the driver for its own.
void zirDriverClient::get_version(std::uint16_t& major, std::uint16_t& minor, std::uint16_t& patch)
{
    major = kVersionMajor;
    minor = kVersionMinor;
    patch = kVersionPatch;
}

int zirDriverClient::get_version_dext(std::uint16_t& major, std::uint16_t& minor, std::uint16_t& patch)
{
    ziruio_driver_info record{};
    const int status = ZDC_CALL(ExternalMethodType_GetDriverInfo, nullptr, 0, &record, sizeof(record));
    if (status == 0) {
        major = record.major;
        minor = record.minor;
        patch = record.patch;
    }
    return status;
}

int zirDriverClient::reset(int type, int option)
{
    ziruio_reset record{static_cast<std::uint32_t>(type), static_cast<std::uint32_t>(option)};
    return ZDC_CALL(ExternalMethodType_Reset, &record, sizeof(record), nullptr, 0);
}

int zirDriverClient::get_pci_link_info(pci_link_info& out)
{
    ziruio_pci_info record{};
    const int status = ZDC_CALL(ExternalMethodType_GetPCIInfo, nullptr, 0, &record, sizeof(record));
    if (status == 0) {
        out.width = record.link_width;
        out.speed = record.link_speed;
    }
    return status;
}

// The counts cover the streams of all processes, not just those this client registered. They
// change only on success.
int zirDriverClient::get_use_resource_data(use_resource& out)
{
    ziruio_use_resource record{};
    const int status = ZDC_CALL(ExternalMethodType_GetUseResourcedata, nullptr, 0, &record, sizeof(record));
    if (status == 0) {
        out.tx_video = record.tx_video;
        out.tx_audio = record.tx_audio;
        out.tx_anc = record.tx_anc;
        out.rx_video = record.rx_video;
        out.rx_audio = record.rx_audio;
        out.rx_anc = record.rx_anc;
    }
    return status;
}

// ---- Register access and time ---------------------------------------------------------

namespace {

// The field of a register access record that carries a value of this width.
template <class Value>
Value& accessValue(ziruio_pci_access& record)
{
    static_assert(std::is_same_v<Value, std::uint32_t> || std::is_same_v<Value, std::uint64_t>);
    if constexpr (std::is_same_v<Value, std::uint32_t>) {
        return record.value32;
    } else {
        return record.value64;
    }
}

}  // namespace

// Asks with one record and takes the answer from another, in the field that matches the width of
// Value. The caller's value is set to zero before the call, so a failed read leaves 0 and not an
// old register value. The connection is tested first, so a closed client with a null pointer logs
// the missing connection.
template <class Value>
int zirDriverClient::readPci(std::uint32_t selector, std::uint32_t bar, std::uint64_t offset, Value* value)
{
    ZDC_CHECK_CONNECTION();
    if (value == nullptr) {
        ZDC_LOG("Bad Arugment");
        return -1;
    }
    *value = 0;
    ziruio_pci_access request{};
    request.bar = bar;
    request.offset = offset;
    ziruio_pci_access reply{};
    const int status = ZDC_CALL(selector, &request, sizeof(request), &reply, sizeof(reply));
    if (status == 0) {
        *value = accessValue<Value>(reply);
    }
    return status;
}

// Needs no connection test of its own, because call() makes it before anything is sent.
template <class Value>
int zirDriverClient::writePci(std::uint32_t selector, std::uint32_t bar, std::uint64_t offset, Value value)
{
    ziruio_pci_access request{};
    request.bar = bar;
    request.offset = offset;
    accessValue<Value>(request) = value;
    return ZDC_CALL(selector, &request, sizeof(request), nullptr, 0);
}

int zirDriverClient::read_pci32(std::uint32_t bar, std::uint64_t offset, std::uint32_t* value)
{
    return readPci(ExternalMethodType_PCIRead32, bar, offset, value);
}

int zirDriverClient::read_pci64(std::uint32_t bar, std::uint64_t offset, std::uint64_t* value)
{
    return readPci(ExternalMethodType_PCIRead64, bar, offset, value);
}

int zirDriverClient::write_pci32(std::uint32_t bar, std::uint64_t offset, std::uint32_t value)
{
    return writePci(ExternalMethodType_PCIWrite32, bar, offset, value);
}

int zirDriverClient::write_pci64(std::uint32_t bar, std::uint64_t offset, std::uint64_t value)
{
    return writePci(ExternalMethodType_PCIWrite64, bar, offset, value);
}

// Reads the register at offset 12 of registerBar_ and tests bit 29: 0x20000000 gives true,
// 0x1FFFFFFF false. A failed read also gives false, so false alone does not prove that the bit is
// clear.
bool zirDriverClient::is_hpq_anc_enable()
{
    std::uint32_t value = 0;
    if (read_pci32(registerBar_, 12, &value) != 0) {
        return false;
    }
    return (value & (1u << 29)) != 0;
}

int zirDriverClient::get_ptp_epoch_time(std::uint64_t* ns)
{
    ziruio_ptp_epoch_time reply{};
    const int status = ZDC_CALL(ExternalMethodType_GetPTPEpochTime, nullptr, 0, &reply, sizeof(reply));
    if (status != 0) {
        return status;
    }
    // Tested after the call, so with a null pointer the driver is still asked and its error takes
    // precedence over this one.
    if (ns == nullptr) {
        ZDC_LOG("Bad Arugment");
        return -1;
    }
    *ns = reply.ptp_ns;
    return 0;
}

// All three times come from one reply and so belong to the same reading; separate calls could not
// promise that. On failure the arguments keep their values.
int zirDriverClient::get_ptp_epoch_time_and_system_time(std::uint64_t& before, std::uint64_t& after,
                                                        std::uint64_t& ptp)
{
    ziruio_system_epoch_t reply{};
    const int status =
        ZDC_CALL(ExternalMethodType_GetPTPEpochTimeAndSystemTime, nullptr, 0, &reply, sizeof(reply));
    if (status == 0) {
        before = reply.system_before_ns;
        after = reply.system_after_ns;
        ptp = reply.ptp_ns;
    }
    return status;
}

// ---- DMA buffers -----------------------------------------------------------------------

int zirDriverClient::iomalloc(std::uint32_t id, std::uint32_t elementSize, std::uint32_t depth)
{
    ziruio_buffer_malloc_info_t request{};
    request.id = id;
    request.size = elementSize;
    request.depth = depth;
    return ZDC_CALL(ExternalMethodType_IOBufferMalloc, &request, sizeof(request), nullptr, 0);
}

int zirDriverClient::iofree(std::uint32_t id)
{
    ziruio_buffer_malloc_info_t request{};
    request.id = id;
    return ZDC_CALL(ExternalMethodType_IOBufferFree, &request, sizeof(request), nullptr, 0);
}

// Goes through the naming lock, so it cannot come between another thread's ConfigCopy and its
// mapping. The address is written only on success.
int zirDriverClient::get_iobus_address(std::uint32_t id, std::uint32_t index, std::uint64_t* address)
{
    ZDC_CHECK_CONNECTION();
    if (address == nullptr) {
        ZDC_LOG("Bad arugment");
        return -1;
    }
    ziruio_bus_address_request request{id, index, 0};
    ziruio_bus_address_reply reply{};
    const int status =
        ZDC_CALL_NAMING(ExternalMethodType_GetIOBusAdsress, &request, sizeof(request), &reply, sizeof(reply));
    if (status == 0) {
        *address = reply.address;
    }
    return status;
}

// Goes on after a failure so that one bad element does not keep the others mapped, and returns the
// first error. The list is emptied either way, so no element is unmapped twice.
int zirDriverClient::unmapElements(dextBuffer& buffer)
{
    int first = 0;
    for (const buffer_info& element : buffer.elements) {
        const int status = unmap(element.user_address);
        if (status != 0 && first == 0) {
            first = status;
        }
    }
    buffer.elements.clear();
    return first;
}

namespace {

// A DMA buffer is wired memory: resident from its allocation. The mapping
// of a fresh buffer has no pages behind it in this process yet, and the
// first unit written into (or read from) each one would fault them in one
// by one on the stream's clock: at 1080p that is 1,280 faults a frame,
// 16 ms of a 16.7 ms frame period on a virtual machine, for every buffer of
// the first pass through the ring. They are brought in here instead, in one
// call, and each page touched once so that its translation exists as well.
void makeResident(std::uint64_t address, std::uint64_t size)
{
    if (address == 0 || size == 0) {
        return;
    }
    auto* bytes = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(address));
    // Kernels before 5.14 lack it; the touches below then do the work.
    (void)::madvise(bytes, size, MADV_POPULATE_WRITE);
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // One read per page is enough: 10000 bytes with 4096-byte pages are touched at 0, 4096 and
    // 8192. The volatile access keeps the compiler from dropping reads whose result is unused.
    for (std::uint64_t at = 0; at < size; at += page) {
        (void)*reinterpret_cast<volatile const std::uint8_t*>(bytes + at);
    }
}

}  // namespace

// Either the whole ring is ready or nothing is kept: if index 2 of 4 fails, elements 0 and 1 are
// unmapped and the driver's buffer is freed. bufferMutex_ is held throughout, so get_buffer never
// sees a partly built ring. The mapping calls take mapMutex_ inside it; taking the two in the
// opposite order elsewhere could deadlock. A refused allocation returns -1 with the driver's
// status only in the log, while a failed element returns its own status.
int zirDriverClient::allocate_buffer(std::uint32_t id, std::uint32_t elementSize, std::uint32_t depth)
{
    std::lock_guard lock(bufferMutex_);
    const int status = iomalloc(id, elementSize, depth);
    if (status != 0) {
        ZDC_LOG("fail iomalloc=%08X elm_size=%u buffer_depth=%u", static_cast<unsigned>(status), elementSize, depth);
        return -1;
    }
    dextBuffer buffer;
    buffer.id = id;
    for (std::uint32_t index = 0; index < depth; ++index) {
        buffer_info element;
        int elementStatus = get_iobus_address(id, index, &element.device_address);
        if (elementStatus == 0) {
            elementStatus = map_iomemory(id, index, &element.user_address, &element.size);
        }
        if (elementStatus != 0) {
            ZDC_LOG("fail map element id=%08X index=%u status=%08X", id, index, static_cast<unsigned>(elementStatus));
            unmapElements(buffer);
            iofree(id);
            return elementStatus;
        }
        makeResident(element.user_address, element.size);
        buffer.elements.push_back(element);
    }
    try {
        buffers_.push_back(std::move(buffer));
    } catch (const std::exception&) {
        // The vector gets its new storage before it moves the element in, so when that allocation
        // throws, buffer still holds the elements to unmap.
        unmapElements(buffer);
        iofree(id);
        return -1;
    }
    return 0;
}

// Hands out a copy, whose addresses stop being valid once the buffer is freed or the connection
// closed. The copy is not told of either.
int zirDriverClient::get_buffer(std::uint32_t id, dextBuffer& out)
{
    std::lock_guard lock(bufferMutex_);
    for (const dextBuffer& buffer : buffers_) {
        if (buffer.id == id) {
            out = buffer;
            return 0;
        }
    }
    return -1;
}

int zirDriverClient::free_buffer(std::uint32_t id)
{
    std::lock_guard lock(bufferMutex_);
    auto it = std::find_if(buffers_.begin(), buffers_.end(), [id](const dextBuffer& b) { return b.id == id; });
    if (it == buffers_.end()) {
        return -1;
    }
    // The driver answers an unmapping from the buffer it still holds, so the
    // elements are unmapped before the buffer is freed.
    unmapElements(*it);
    // When the driver refuses, the entry stays in buffers_ without elements, so a later
    // free_buffer can ask again for the same id.
    const int status = iofree(id);
    if (status != 0) {
        ZDC_LOG("fail iofree=%08X id=%08X", static_cast<unsigned>(status), id);
        return status;
    }
    buffers_.erase(it);
    return 0;
}

// Tries every buffer even after a failure and returns the first error. The refused ones are
// collected in kept and replace the list, so another call retries just those.
int zirDriverClient::free_buffer()
{
    std::lock_guard lock(bufferMutex_);
    int first = 0;
    std::vector<dextBuffer> kept;
    for (dextBuffer& buffer : buffers_) {
        unmapElements(buffer);
        const int status = iofree(buffer.id);
        if (status != 0) {
            ZDC_LOG("fail iofree=%08X id=%08X", static_cast<unsigned>(status), buffer.id);
            if (first == 0) {
                first = status;
            }
            kept.push_back(std::move(buffer));
        }
    }
    buffers_ = std::move(kept);
    return first;
}

// Only tells the driver; the entries in buffers_ and their mappings stay as they are.
int zirDriverClient::reset_buffer()
{
    return ZDC_CALL(ExternalMethodType_ResetBuffer, nullptr, 0, nullptr, 0);
}

// ---- Ancillary-data engine ---------------------------------------------------------------

int zirDriverClient::init_anc_buffer()
{
    ZDC_CHECK_CONNECTION();
    buffer_info entries[anc_buffer_count] = {};
    auto mapMedia = [this](std::uint32_t id, buffer_info& entry) {
        int status = get_iobus_address(id, 0, &entry.device_address);
        if (status == 0) {
            status = map_iomemory(id, 0, &entry.user_address, &entry.size);
        }
        return status;
    };
    auto store = [this, &entries](unsigned index) {
        std::lock_guard lock(ancMutex_);
        ancBuffers_[index] = entries[index];
    };
    int status = mapMedia(bootConf_.rx_media_id, entries[anc_rx_media]);
    if (status != 0) {
        return status;
    }
    store(anc_rx_media);
    // The rings are only mapped, so their device_address stays zero; just the media buffers get a
    // bus address.
    status = map_iomemory(bootConf_.rx_ring_id, 0, &entries[anc_rx_ring].user_address, &entries[anc_rx_ring].size);
    if (status != 0) {
        return status;
    }
    store(anc_rx_ring);
    status = mapMedia(bootConf_.tx_media_id, entries[anc_tx_media]);
    if (status != 0) {
        return status;
    }
    store(anc_tx_media);
    status = map_iomemory(bootConf_.tx_ring_id, 0, &entries[anc_tx_ring].user_address, &entries[anc_tx_ring].size);
    if (status != 0) {
        return status;
    }
    store(anc_tx_ring);
    return 0;
}

// Returns a copy made under the lock, because close() may zero the entries meanwhile. An index out
// of range gives an empty entry, the same as a buffer that was never mapped.
zirDriverClient::buffer_info zirDriverClient::get_anc_buffer(unsigned index) const
{
    std::lock_guard lock(ancMutex_);
    return index < anc_buffer_count ? ancBuffers_[index] : buffer_info{};
}

int zirDriverClient::set_descriptor_anc(bool is_rx, std::uint32_t& count, std::uint64_t* descriptors)
{
    ZDC_CHECK_CONNECTION();
    // The count must stay below the capacity; a count equal to it is refused as well.
    if (count >= ZIRUIO_ANC_DESC_CAPACITY) {
        ZDC_LOG("Over size max=%u now=%u", ZIRUIO_ANC_DESC_CAPACITY, count);
        return -1;
    }
    if (count > 0 && descriptors == nullptr) {
        ZDC_LOG("Bad Arugment");
        return -1;
    }
    auto record = std::make_unique<ziruio_anc_desc_t>();
    // The record is sent at full size whatever the count, so the unused descriptors have to be
    // zero and not old heap contents.
    std::memset(record.get(), 0, sizeof(*record));
    record->is_rx = is_rx ? 1 : 0;
    record->count = count;
    for (std::uint32_t i = 0; i < count; ++i) {
        // The caller passes two words per descriptor, so the array needs 2 * count entries:
        // descriptor 1 takes words 2 and 3.
        record->desc[i].word0 = descriptors[2 * i];
        record->desc[i].word1 = descriptors[2 * i + 1];
    }
    return ZDC_CALL(ExternalMethodType_SetDecriptorAnc, record.get(), sizeof(*record), nullptr, 0);
}

int zirDriverClient::control_anc(const anc_control& control)
{
    ziruio_anc_control record{control.is_rx, control.control, control.ring_num};
    return ZDC_CALL(ExternalMethodType_ControlAnc, &record, sizeof(record), nullptr, 0);
}

int zirDriverClient::get_anc_info(std::uint64_t* tx, std::uint64_t* rx)
{
    ziruio_anc_info reply{};
    const int status = ZDC_CALL(ExternalMethodType_GetAncInfo, nullptr, 0, &reply, sizeof(reply));
    if (status == 0) {
        // Either pointer may be null when the caller wants only the other value.
        if (tx != nullptr) {
            *tx = reply.tx;
        }
        if (rx != nullptr) {
            *rx = reply.rx;
        }
    }
    return status;
}

// ---- Memory mapping ---------------------------------------------------------------------------

std::uint32_t zirDriverClient::alloc_map_token_locked(std::uint64_t key)
{
    // A key keeps the token it got first, so mapping the same element or BAR again, even after an
    // unmap, uses the same token. The caller must hold mapMutex_, which guards the table and the
    // counter.
    auto found = tokens_.find(key);
    if (found != tokens_.end()) {
        return found->second;
    }
    const std::uint32_t token = nextToken_;
    tokens_.emplace(key, token);
    // Zero is skipped when the counter wraps: 0xFFFFFFFF is followed by 1. Token 0 is what unmap
    // passes for an address without a record.
    nextToken_ = token == 0xFFFFFFFFu ? 1u : token + 1u;
    return token;
}

std::uint32_t zirDriverClient::alloc_map_token(std::uint64_t key)
{
    std::lock_guard lock(mapMutex_);
    return alloc_map_token_locked(key);
}

// Affects only keys that have no token yet. Zero becomes 1, to keep zero out of the table.
void zirDriverClient::set_next_map_token(std::uint32_t next)
{
    std::lock_guard lock(mapMutex_);
    nextToken_ = next == 0 ? 1u : next;
}

bool zirDriverClient::get_map_record(std::uint64_t address, map_rec_t& out)
{
    std::lock_guard lock(mapMutex_);
    auto found = mappings_.find(address);
    if (found == mappings_.end()) {
        return false;
    }
    out = found->second;
    return true;
}

// Names the memory with ConfigCopy, maps it and records under its address what was named, because
// unmap has to repeat that naming. address and size may be null and are written only on success.
int zirDriverClient::mapNamed(const ziruio_config_copy& naming, std::uint64_t key, std::uint64_t* address,
                              std::uint64_t* size)
{
    const iokit::ConnectionHandle connection = connection_.load();
    if (connection == 0) {
        ZDC_LOG("Not Initialized");
        return -1;
    }
    // The naming and the memory request that consumes it are one step:
    // another thread's naming in between would hand this thread its memory.
    std::lock_guard lock(mapMutex_);
    // Builds without map tokens pass 0 for every mapping; their records then hold 0 too, so unmap
    // passes the same value.
    const std::uint32_t token = kMapTokenBuild ? alloc_map_token_locked(key) : 0u;
    int status = iokit::connectCallStructMethod(connection, ExternalMethodType_ConfigCopy, &naming, sizeof(naming),
                                                nullptr, nullptr);
    if (status != 0) {
        return status;
    }
    std::uint64_t mappedAddress = 0;
    std::uint64_t mappedSize = 0;
    status = iokit::connectMapMemory(connection, token, iokit::kMapAnywhere, &mappedAddress, &mappedSize);
    if (status != 0) {
        return status;
    }
    try {
        mappings_[mappedAddress] = map_rec_t{token, naming.is_bar, naming.id, naming.index, naming.bar};
    } catch (const std::exception&) {
        // Without a record nobody could unmap this memory later, so the mapping is undone here. It
        // is named again first, as in unmap, and mapMutex_ is still held, so no other naming can
        // slip in.
        ziruio_config_copy again = naming;
        iokit::connectCallStructMethod(connection, ExternalMethodType_ConfigCopy, &again, sizeof(again), nullptr,
                                       nullptr);
        iokit::connectUnmapMemory(connection, token, mappedAddress);
        return -1;
    }
    if (address != nullptr) {
        *address = mappedAddress;
    }
    if (size != nullptr) {
        *size = mappedSize;
    }
    return 0;
}

// The key and the naming are built from the same id and index, so the token stays tied to this
// element.
int zirDriverClient::map_iomemory(std::uint32_t id, std::uint32_t index, std::uint64_t* address, std::uint64_t* size)
{
    const ziruio_config_copy naming{1, 0, id, index, 0};
    return mapNamed(naming, elementKey(id, index), address, size);
}

int zirDriverClient::map_pci(std::uint32_t bar, std::uint64_t* address, std::uint64_t* size)
{
    const ziruio_config_copy naming{1, 1, 0, 0, bar};
    // The all-ones upper half keeps BAR keys apart from ordinary element keys: BAR 1 gives
    // 0xFFFFFFFF00000001, while element 1 of id 0 gives 1.
    return mapNamed(naming, kBarKeyBase | bar, address, size);
}

// Takes the start address that the mapping returned; an address inside the mapping finds no
// record. Without a record the request still goes out with token 0, and its status is returned.
int zirDriverClient::unmap(std::uint64_t address)
{
    const iokit::ConnectionHandle connection = connection_.load();
    if (connection == 0) {
        ZDC_LOG("Not Initialized");
        return -1;
    }
    std::lock_guard lock(mapMutex_);
    auto found = mappings_.find(address);
    if (found == mappings_.end()) {
        ZDC_LOG("unmap: no mapping record for addr=%lx", static_cast<unsigned long>(address));
        return iokit::connectUnmapMemory(connection, 0, address);
    }
    // A copy, since erasing the entry ends the life of what found points to. The record goes
    // before the driver is asked, so it is gone even if the unmapping fails.
    const map_rec_t record = found->second;
    mappings_.erase(found);
    // The driver answers the unmapping's memory request from the last
    // naming, so the memory mapped at this address is named again first.
    const ziruio_config_copy naming{1, record.is_bar, record.id, record.index, record.bar};
    iokit::connectCallStructMethod(connection, ExternalMethodType_ConfigCopy, &naming, sizeof(naming), nullptr,
                                   nullptr);
    return iokit::connectUnmapMemory(connection, record.token, address);
}

iokit::MappedBar zirDriverClient::register_accessor(std::uint64_t address)
{
    return iokit::MappedBar(address);
}

// ---- Interrupts and process registration ------------------------------------------------------

int zirDriverClient::enable_interrupt(std::uint32_t vector)
{
    ziruio_interrupt_vector record{vector};
    return ZDC_CALL(ExternalMethodType_EnableInterrupt, &record, sizeof(record), nullptr, 0);
}

int zirDriverClient::disable_interrupt(std::uint32_t vector)
{
    ziruio_interrupt_vector record{vector};
    return ZDC_CALL(ExternalMethodType_DisableInterrupt, &record, sizeof(record), nullptr, 0);
}

// The process id makes the stream belong to this process, which must have opened with interrupts,
// or the driver answers kIOReturnNoDevice. Registering the same stream twice counts once, and the
// registration ends with the connection.
int zirDriverClient::register_process_data(bool is_rx, std::uint8_t essence, std::uint16_t num, std::uint32_t value)
{
    ziruio_resource record{processId(), is_rx ? 1u : 0u, essence, num, value};
    return ZDC_CALL(ExternalMethodType_RegisterResourceData, &record, sizeof(record), nullptr, 0);
}

int zirDriverClient::unregister_process_data(bool is_rx, std::uint8_t essence, std::uint16_t num)
{
    // Direction, essence and number identify the stream; the value given at registration is not
    // needed here and is sent as 0.
    ziruio_resource record{processId(), is_rx ? 1u : 0u, essence, num, 0};
    return ZDC_CALL(ExternalMethodType_UnregisterResourceData, &record, sizeof(record), nullptr, 0);
}

// Called from the run loop on the interrupt thread, with the client that registered as refcon. The
// callback runs with callback_mutex held, so replacing it waits for a running one to finish, and
// the callback itself must not lock that mutex. A slow callback delays the completions behind it.
void zirDriverClient::callbak_dext(void* refcon, IOReturn /*result*/, void* args, std::uint32_t count)
{
    if (refcon == nullptr || count == 0) {
        return;
    }
    auto* self = static_cast<zirDriverClient*>(refcon);
    std::lock_guard lock(self->callback_mutex);
    if (!self->callback) {
        return;
    }
    callback_info info{};
    // The count is cut to what the record can hold, which also bounds the copy below. Arguments
    // that were not sent stay zero.
    info.count = std::min<std::uint32_t>(count, ZIRUIO_COMPLETION_MAX_ARGS);
    if (count == 1) {
        // With one argument the platform passes its value in place of the
        // argument array.
        info.args[0] = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(args));
    } else if (args != nullptr) {
        std::memcpy(info.args, args, info.count * sizeof(std::uint64_t));
    }
    // An exception that got out of here would unwind through the platform's run loop and end the
    // interrupt thread, so it is logged and the next completion is served as usual.
    try {
        self->callback(info);
    } catch (const std::exception& error) {
        ZDC_LOG("interrupt callback threw: %s", error.what());
    } catch (...) {
        ZDC_LOG("interrupt callback threw");
    }
}

// Reads runLoop_ without locking, so the caller must hold mutex_. Before the thread has stored its
// loop there is nothing to stop; the thread then sees running_ fall before it enters run().
void zirDriverClient::wake_locked()
{
    // Stop is kept by the run loop when it is not running, so the thread
    // ends whether it is inside run() or about to enter it.
    if (runLoop_) {
        runLoop_->stop();
    }
}

// Only the first report counts. That lets run_thread report a failure on every way out without
// overwriting a success that open() has already been given.
void zirDriverClient::reportSetup(int status)
{
    {
        std::lock_guard lock(mutex_);
        if (setupDone_) {
            return;
        }
        setupDone_ = true;
        setupStatus_ = status;
    }
    cv_.notify_all();
}

void zirDriverClient::run_thread()
{
    try {
        runInterruptLoop();
    } catch (const std::exception& error) {
        ZDC_LOG("interrupt thread failed: %s", error.what());
    } catch (...) {
        ZDC_LOG("interrupt thread failed");
    }
    // open() waits for this report without a time limit, so every way out
    // of the thread gives one.
    reportSetup(-1);
}

// Prepares a run loop and a port, registers for completions and then serves them until running_
// falls. Each failed step reports its status and returns, which makes open() join the thread and
// return that status.
void zirDriverClient::runInterruptLoop()
{
    // The platform's user-interactive class has no unprivileged equivalent
    // here; the thread keeps the default policy and carries a name for
    // diagnostics.
    pthread_setname_np(pthread_self(), "zirDriverIrq");

    std::shared_ptr<iokit::RunLoop> loop;
    std::shared_ptr<iokit::NotificationPort> port;
    try {
        loop = iokit::RunLoop::current();
        port = iokit::NotificationPort::create();
    } catch (const std::exception&) {
        // If the port cannot be made, loop is already set and only port is empty, so the separate
        // tests below log which of the two is missing.
        port.reset();
    }
    if (!loop) {
        ZDC_LOG("Failed to get run loop for application.");
        reportSetup(-1);
        return;
    }
    {
        // Published before the registration, so that a stop request reaches the loop from here on.
        std::lock_guard lock(mutex_);
        runLoop_ = loop;
    }
    if (!port) {
        ZDC_LOG("Failed to create notification port for application.");
        reportSetup(-1);
        return;
    }
    const iokit::PortHandle wakePort = port->machPort();
    if (wakePort == 0) {
        ZDC_LOG("Failed to get mach notification port for application.");
        reportSetup(-1);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        wakePort_ = wakePort;
    }
    // The port is in the loop before the registration, so a completion that follows at once has a
    // loop to arrive through.
    loop->addPort(port);

    const iokit::ConnectionHandle connection = connection_.load();
    std::size_t outputSize = 0;
    const IOReturn status =
        connection == 0 ? static_cast<IOReturn>(-1)
                        : iokit::connectCallAsyncStructMethod(connection, ExternalMethodType_RegisterInterruptAsyncCallback,
                                                              wakePort, &zirDriverClient::callbak_dext, this, nullptr, 0,
                                                              nullptr, &outputSize);
    if (status != kIOReturnSuccess) {
        ZDC_LOG("Failed ExternalMethodType_RegisterInterruptAsyncCallback");
        loop->removePort(*port);
        reportSetup(status);
        return;
    }
    // Reported only after the driver accepted, so a successful open(true) means that completions
    // can already arrive.
    reportSetup(0);

    for (;;) {
        {
            // Tested before each run, so a stop that came during the set-up ends the thread
            // without serving anything, and a run() that returns for another reason is simply
            // entered again.
            std::lock_guard lock(mutex_);
            if (!running_) {
                break;
            }
        }
        loop->run();
    }
    loop->removePort(*port);
}

}  // inline namespace ZIR_DRIVER_CLIENT_BUILD_NS
