/*
 * Reads the command line into one parameter set per tunnel, opens the devices of all sets, starts
 * two relay threads for each and waits for the end. The threads, the signal watcher and the main
 * routine share `_gRsc`: whoever ends a run sets its flag under `end_mutex` and then notifies
 * `end_cond`. The end of one relay therefore ends every tunnel. Shutdown goes the other way round:
 * devices are deactivated to end their waits, relays are joined, then the devices are let go.
 * Signals stay caught until that is done.
 */
#include "passthrough/tun/pass_through_cli.h"

#include "passthrough/std/buffer.h"
#include "passthrough/std/sys_msg_class.h"
#include "passthrough/tun/dev_msg.h"
#include "platform/base/unique_fd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <thread>

// Must exist before a parameter set is built and until its relays have ended, since they lock
// `end_mutex` and notify `end_cond` on their way out.
CResources _gRsc;

// ---- devices ----

CMyTUN_Device::~CMyTUN_Device()
{
    // Stands in the most derived destructor: during a base destructor a virtual call no longer
    // reaches `EvtNewPacket` of this class.
    wait_for_deactivated();
}

void CMyTUN_Device::EvtNewPacket()
{
    if (msg_dev_evt) {
        _DEV_TIME(Info, "[%s] New Packet event\n", name.c_str());
    }
}

CMyPacketQueueDevice::~CMyPacketQueueDevice()
{
    wait_for_deactivated();
}

void CMyPacketQueueDevice::EvtNewPacket()
{
    if (msg_dev_evt) {
        _DEV_TIME(Info, "[%s] New Packet event\n", name.c_str());
    }
}

// ---- relays ----

namespace {

// One body for both directions: it waits to be activated, moves one packet per pass and, however
// it ends, sets its own `quit` flag, which `relay_ended` reports to the main routine.
void relay(CPassThroughParams& params, bool to_packet_queue)
{
    BrimlowStd::CThreadRsc& own = to_packet_queue ? params.thread_tun_to_pktq : params.thread_pktq_to_tun;
    const char* func = to_packet_queue ? "tun_to_packet_queue_thread" : "packet_queue_to_tun_thread";
    try {
        own.WaitForActivated();
        // The pointers were set before activation and change only after
        // this relay has been joined.
        CMyTUN_Device* tun = params.tun_device.get();
        CMyPacketQueueDevice* pktq = params.pktq_device.get();
        if (tun == nullptr || pktq == nullptr) {
            // A set that was never given its devices has nothing to relay; `Aborted` makes this an
            // orderly end that leaves `relay_error` unset.
            throw Aborted;
        }
        // `quit` is looked at only between packets; a wait inside a device call is ended by the
        // device's `Deactivate`, not by this flag.
        while (!own.quit.load(std::memory_order_acquire)) {
            if (to_packet_queue) {
                // The slot object lives for one pass. If `FillSlot` leaves without finishing the
                // write, the end of the object frees the claimed slot.
                std::shared_ptr<PassThrough::CSlotBase> slot = pktq->GetEmptySlot();
                tun->FillSlot(slot.get());
            } else {
                std::shared_ptr<PassThrough::CSlotBase> slot = pktq->GetFilledSlot();
                tun->SetSlotData(*slot);
            }
        }
    } catch (ENonErrorException) {
        // An orderly stop.
    } catch (const std::exception& e) {
        params.relay_error.store(true);
        _SYS_LOG(Error, func, __LINE__, BRIMLOW_FILE, expstr(e));
    } catch (...) {
        params.relay_error.store(true);
        _SYS_LOG(Error, func, __LINE__, BRIMLOW_FILE, std::string("unknown exception"));
    }
    {
        // Set under end_mutex, so the main routine either sees the flag or
        // is already waiting when the notification comes.
        std::lock_guard<std::mutex> lock(_gRsc.end_mutex);
        own.quit.store(true, std::memory_order_release);
    }
    _gRsc.end_cond.notify_all();
    own.Exit();
}

}  // namespace

void tun_to_packet_queue_thread(CPassThroughParams& params)
{
    relay(params, true);
}

void packet_queue_to_tun_thread(CPassThroughParams& params)
{
    relay(params, false);
}

// ---- parameter sets ----

CPassThroughParams::CPassThroughParams(unsigned long set_index)
    : index(set_index),
      thread_tun_to_pktq(tun_to_packet_queue_thread, std::ref(*this)),
      thread_pktq_to_tun(packet_queue_to_tun_thread, std::ref(*this))
{
}

// A destructor is noexcept, so an exception leaving `Stop` would terminate the process; it is
// dropped here instead.
CPassThroughParams::~CPassThroughParams()
{
    try {
        Stop();
    } catch (...) {
    }
}

void CPassThroughParams::CreateDevices(bool hps, PassThrough::CCardAccess& access)
{
    // The card first: a tunnel whose card cannot be reached is refused
    // before any interface exists.
    pktq_device = std::make_shared<CMyPacketQueueDevice>(pktq_path, mem_offset, in_mem_size, out_mem_size, hps,
                                                         pktq_sleep_us, wintun_ip_addr, access);
    pktq_device->msg_dev_evt = msg_dev_evt;
    // The device's constructor does not throw when the card cannot be opened, so the failure
    // becomes an exception here, with the tunnel's number and address added.
    if (!pktq_device->HasSlotMemory()) {
        throw std::runtime_error(errstr("tunnel " + std::to_string(index) + " (" + wintun_ip_addr
                                            + "): " + pktq_device->open_error(),
                                        "CreateDevices", __LINE__, BRIMLOW_FILE));
    }
    tun_device = std::make_shared<CMyTUN_Device>(tun_path, tun_name, wintun_ip_addr, wintun_guid, wintun_capacity,
                                                 hps);
    tun_device->msg_dev_evt = msg_dev_evt;
}

// Needs a successful `CreateDevices`, as both pointers are used untested. The devices start before
// the relays, which call into them as soon as they are activated.
void CPassThroughParams::Activate()
{
    tun_device->Activate();
    pktq_device->Activate();
    thread_tun_to_pktq.Activate();
    thread_pktq_to_tun.Activate();
}

// Runs twice for a normal set, from `pass_through_main` and from the destructor; the second time
// both pointers are null and only the `Quit` calls are repeated.
void CPassThroughParams::Stop()
{
    // A relay blocked in a device wait (no packet from the interface, a card
    // that stopped consuming) tests its quit flag only when the wait ends:
    // deactivating the devices first ends those waits.
    if (pktq_device) {
        pktq_device->Deactivate();
    }
    if (tun_device) {
        tun_device->Deactivate();
    }
    thread_pktq_to_tun.Quit(false);
    thread_tun_to_pktq.Quit(false);
    // Only after both relays have been joined: each works with bare pointers taken from these
    // shared pointers at its start.
    pktq_device.reset();
    tun_device.reset();
}

// Reads only atomics, so the main routine can call it while it holds `end_mutex`; the acquire
// loads pair with the release store at the end of `relay`.
bool CPassThroughParams::relay_ended() const
{
    return thread_tun_to_pktq.quit.load(std::memory_order_acquire)
        || thread_pktq_to_tun.quit.load(std::memory_order_acquire);
}

CResources::~CResources()
{
    // Done in the destructor's body, while `end_mutex` and `end_cond` still exist: a relay that
    // ends while its set is destroyed uses both.
    params.clear();
}

// ---- help ----

void show_help(const std::string& name)
{
    if (BrimlowStd::gptrSysMsg) {
        BrimlowStd::gptrSysMsg->Flush();
    }
    // As many spaces as the program name is long, plus the terminator, so that the option lines
    // align under the first one: "tun" gives three.
    BrimlowStd::CBuffer indent_buffer(name.size() + 1);
    auto* spaces = reinterpret_cast<char*>(indent_buffer.bytes());
    std::fill(spaces, spaces + name.size(), ' ');
    spaces[name.size()] = '\0';
    const std::string pad = spaces;

    const auto line = [](const std::string& text) {
        std::fputs(text.c_str(), stderr);
        std::fputs("\n", stderr);
        std::fflush(stderr);
    };
    const char* const usage[] = {
        "   [[-tun_name  \"string\"]      ...]",
        "   [[-tun_path  \"string\"]      ...]",
        "   [[-pktq_path \"string\"]      ...]",
        "   [[-mem_offset    \"value\"]   ...]",
        "   [[-in_mem_size   \"value\"]   ...]",
        "   [[-out_mem_size  \"value\"]   ...]",
        "   [[-pktq_sleep_us \"value\"]   ...]",
        "   [[-wintun_ip_addr \"string\"] ...]",
        "   [[-wintun_guid    \"string\"] ...]",
        "   [[-wintun_capacity \"value\"] ...]",
        "   [[--silent] | [--verbose] |",
        "    [ [--sys_msg_on]     | [--sys_msg_off]]",
        "    [ [--sys_err_on]     | [--sys_err_off]]",
        "    [ [--sys_dbg_on]     | [--sys_dbg_off]]",
        "    [ [--msg_dev_on]     | [--msg_dev_off]]",
        "    [[[--msg_dev_evt_on] | [--msg_dev_evt_off]] ...]",
        "   [[--msg_output_delayed] | [--msg_output_direct]]] |",
        "  [[--help] | [-h]]]",
    };
    char offset_hex[32];
    std::snprintf(offset_hex, sizeof offset_hex, "%016lX", DEFAULT_MEM_OFFSET);
    char capacity_hex[32];
    std::snprintf(capacity_hex, sizeof capacity_hex, "%08X", DEFAULT_WINTUN_CAPACITY);

    line("");
    line(name + " [[[[--target_host] | [--target_hps]]");
    for (const char* text : usage) {
        line(pad + text);
    }
    line("");
    line(std::string(" --target_host           : applies Host as the target") + (_gRsc.target_host ? " (default)" : ""));
    line(std::string(" --target_hps            : applies HPS as the target") + (_gRsc.target_host ? "" : " (default)"));
    line(" -tun_name  \"string\"     : name of the TUN device (default \"\")");
    line(std::string(" -tun_path  \"string\"     : path to the kernel TUN device (default \"") + PassThrough::DEFAULT_TUN_PATH
         + "\")");
    line(std::string(" -pktq_path \"string\"     : path to the kernel Packet Queue device (default \"") + DEFAULT_PKTQ_PATH
         + "\")");
    line(" -mem_offset    \"value\"  : offset from the base address of the Shared Memory");
    line("                           on the Packet Queue device, must be 2-byte aligned address");
    line(std::string("                           (default 0x") + offset_hex + ")");
    line(" -in_mem_size   \"value\"  : size of the Shared Memory for \"In Slots\"  (default "
         + std::to_string(DEFAULT_IN_MEM_SIZE) + " bytes)");
    line(" -out_mem_size  \"value\"  : size of the Shared Memory for \"Out Slots\" (default "
         + std::to_string(DEFAULT_OUT_MEM_SIZE) + " bytes)");
    line(" -pktq_sleep_us \"value\"  : microseconds time for a sleep of Packet Queue device,");
    line("                           a minus value skips sleep operations (default "
         + std::to_string(DEFAULT_PKTQ_SLEEP_US) + " us)");
    line(" -wintun_ip_addr \"string\": [Wintun, UTUN] unicast IPv4 address entry for the adapter,");
    line(std::string("                                    like as \"192.168.1.140/24\" (default \"") + DEFAULT_WINTUN_IP_ADDR
         + "\")");
    line(" -wintun_guid    \"string\": [Wintun] RequestedGUID: The GUID of the created network adapter,");
    line("                                    which then influences NLA generation deterministically.");
    line(std::string("                                    (default \"") + DEFAULT_WINTUN_GUID + "\")");
    line(" -wintun_capacity \"value\": [Wintun] Capacity: Rings capacity. Must be between 0x00020000 (128 kiB)");
    line("                                    and 0x04000000 (64 MiB). Must be a power of two.");
    line(std::string("                                    (default 0x") + capacity_hex + " ("
         + std::to_string(DEFAULT_WINTUN_CAPACITY) + " bytes))");
    line(" --silent                : disables all message output");
    line(" --verbose               : enables all message output");
    line(" --sys_msg_on            : enables \"information\" type message output (default)");
    line(" --sys_msg_off           : disables all \"information\" type message output");
    line(" --sys_err_on            : enables \"error\" type message output (default)");
    line(" --sys_err_off           : disables all \"error\" type message output");
    line(" --sys_dbg_on            : enables \"debug\" type message output");
    line(" --sys_dbg_off           : disables all \"debug\" type message output (default)");
    line(" --msg_dev_on            : enables Pass Through device components message output (default)");
    line(" --msg_dev_off           : disables Pass Through device components message output");
    line(" --msg_dev_evt_on        : enables event message output from Pass Through devices");
    line(" --msg_dev_evt_off       : disables event message output from Pass Through devices (default)");
    line(" --msg_output_delayed    : applies delayed output mode, messages are output from dedicated thread");
    line(" --msg_output_direct     : applies direct output mode, messages are output on real time (default)");
    line(" --help, -h              : shows this message");
}

// ---- command line ----

namespace {

// Collects repeated options by position: the n-th use of an option belongs to the n-th tunnel.
// Switches for the target and the messages, apart from the event ones, are not kept here but take
// effect as they are read.
struct CArguments {
    bool help = false;
    std_deque<std::string> tun_names;
    std_deque<std::string> tun_paths;
    std_deque<std::string> pktq_paths;
    std_deque<unsigned long> mem_offsets;
    std_deque<unsigned long> in_sizes;
    std_deque<unsigned long> out_sizes;
    std_deque<long long> sleeps;
    std_deque<std::string> addresses;
    std_deque<std::string> guids;
    std_deque<unsigned int> capacities;
    std_deque<bool> events;

    std::size_t tunnel_count() const
    {
        // Two addresses and one name give 2 tunnels, the second with the default name; no options
        // at all still give one.
        std::size_t count = 1;
        for (std::size_t n : {tun_names.size(), tun_paths.size(), pktq_paths.size(), mem_offsets.size(),
                              in_sizes.size(), out_sizes.size(), sleeps.size(), addresses.size(), guids.size(),
                              capacities.size(), events.size()}) {
            count = std::max(count, n);
        }
        return count;
    }
};

void set_flags(bool msg, bool err, bool dbg, bool dev)
{
    std::lock_guard<std::mutex> lock(BrimlowStd::g_mutex_msg);
    BrimlowStd::g_sys_msg_on.store(msg);
    BrimlowStd::g_sys_err_on.store(err);
    BrimlowStd::g_sys_dbg_on.store(dbg);
    PassThrough::g_msg_on.store(dev);
}

void set_flag(std::atomic<bool>& flag, bool value)
{
    std::lock_guard<std::mutex> lock(BrimlowStd::g_mutex_msg);
    flag.store(value);
}

// Base 0: "0x" hexadecimal, "0" octal, else decimal; a leading minus wraps.
unsigned long long read_number(const std::string& text)
{
    // Throws when the text starts with no number or the number exceeds 64 bits; `read_arguments`
    // turns that into a command-line error. "0x20" gives 32 and "020" gives 16.
    return std::stoull(text, nullptr, 0);
}

// False on a command-line error.
bool read_arguments(int argc, char** argv, CArguments& args)
{
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            // Moves `i` on by reference, so the loop does not read the value as an option. The
            // next text is taken as it is, even if it begins with a minus.
            const auto value = [&]() -> std::string {
                if (i + 1 >= argc) {
                    throw std::invalid_argument("missing value");
                }
                return argv[++i];
            };
            if (arg == "--help" || arg == "-h") {
                args.help = true;
            } else if (arg == "--target_host") {
                _gRsc.target_host = true;
            } else if (arg == "--target_hps") {
                _gRsc.target_host = false;
            } else if (arg == "-tun_name") {
                args.tun_names += value();
            } else if (arg == "-tun_path") {
                args.tun_paths += value();
            } else if (arg == "-pktq_path") {
                args.pktq_paths += value();
            } else if (arg == "-wintun_ip_addr") {
                args.addresses += value();
            } else if (arg == "-wintun_guid") {
                args.guids += value();
            } else if (arg == "-mem_offset") {
                args.mem_offsets += static_cast<unsigned long>(read_number(value()));
            } else if (arg == "-in_mem_size") {
                args.in_sizes += static_cast<unsigned long>(read_number(value()));
            } else if (arg == "-out_mem_size") {
                args.out_sizes += static_cast<unsigned long>(read_number(value()));
            } else if (arg == "-pktq_sleep_us") {
                // "-1" is read as 18446744073709551615 and the cast brings it back to -1, which
                // turns the poll pause off.
                args.sleeps += static_cast<long long>(read_number(value()));
            } else if (arg == "-wintun_capacity") {
                const unsigned long long capacity = read_number(value());
                // Tested before the cast: 0x100000000 would otherwise shrink to 0.
                if (capacity > 0xFFFFFFFFULL) {
                    throw std::out_of_range("capacity");
                }
                args.capacities += static_cast<unsigned int>(capacity);
            } else if (arg == "--silent") {
                // Options act from left to right, so "--silent --sys_err_on" leaves just the error
                // messages on.
                set_flags(false, false, false, false);
            } else if (arg == "--verbose") {
                set_flags(true, true, true, true);
            } else if (arg == "--sys_msg_on" || arg == "--sys_msg_off") {
                set_flag(BrimlowStd::g_sys_msg_on, arg == "--sys_msg_on");
            } else if (arg == "--sys_err_on" || arg == "--sys_err_off") {
                set_flag(BrimlowStd::g_sys_err_on, arg == "--sys_err_on");
            } else if (arg == "--sys_dbg_on" || arg == "--sys_dbg_off") {
                set_flag(BrimlowStd::g_sys_dbg_on, arg == "--sys_dbg_on");
            } else if (arg == "--msg_dev_on" || arg == "--msg_dev_off") {
                set_flag(PassThrough::g_msg_on, arg == "--msg_dev_on");
            } else if (arg == "--msg_dev_evt_on" || arg == "--msg_dev_evt_off") {
                std::lock_guard<std::mutex> lock(BrimlowStd::g_mutex_msg);
                // Unlike the other message switches, this one is per tunnel: its second use
                // applies to the second tunnel.
                args.events += (arg == "--msg_dev_evt_on");
            } else if (arg == "--msg_output_delayed" || arg == "--msg_output_direct") {
                if (BrimlowStd::gptrSysMsg) {
                    BrimlowStd::gptrSysMsg->delayed.store(arg == "--msg_output_delayed");
                }
            } else {
                return false;
            }
        }
    } catch (...) {
        // Covers a missing value, an unreadable number and a capacity out of range; what was
        // already stored in `_gRsc` or the message flags stays changed.
        return false;
    }
    return true;
}

// Leaves `field` at its default when the option was given fewer than i + 1 times. List and field
// must have exactly the same type, or `T` cannot be deduced.
template <class T>
void take(const std_deque<T>& list, std::size_t i, T& field)
{
    if (i < list.size()) {
        field = list[i];
    }
}

// SIGTERM and SIGINT run the orderly stop: the handler only writes a byte
// to a pipe; a watcher thread turns it into `stop_requested`.
class CStopSignals {
public:
    // The pipe, `write_fd_` and the watcher are ready before the handlers are installed, so that
    // the first signal already finds someone to read its byte.
    CStopSignals()
    {
        int ends[2] = {-1, -1};
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe2");
        }
        read_end_.reset(ends[0]);
        write_end_.reset(ends[1]);
        write_fd_ = ends[1];
        watcher_ = std::thread([this] { watch(); });
        struct sigaction action {};
        action.sa_handler = &CStopSignals::handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &action, &old_term_);
        sigaction(SIGINT, &action, &old_int_);
    }
    // The handlers go first, so no new 's' follows the 'q'. The pipe keeps its order: a stop byte
    // already written is still handled before the watcher ends. Joining comes before the
    // descriptors are closed by their owners.
    ~CStopSignals()
    {
        sigaction(SIGTERM, &old_term_, nullptr);
        sigaction(SIGINT, &old_int_, nullptr);
        const char quit = 'q';
        [[maybe_unused]] const ssize_t n = ::write(write_end_.get(), &quit, 1);
        watcher_.join();
        write_fd_ = -1;
    }
    CStopSignals(const CStopSignals&) = delete;
    CStopSignals& operator=(const CStopSignals&) = delete;

private:
    // Restricted to `write`, which is async-signal-safe; locking `end_mutex` here could deadlock
    // if the interrupted thread held it. `errno` is restored for the interrupted code. `write_fd_`
    // is static because a handler receives no object, so one instance at a time can be in use.
    static void handler(int)
    {
        const int saved = errno;
        const char stop = 's';
        if (write_fd_ >= 0) {
            [[maybe_unused]] const ssize_t n = ::write(write_fd_, &stop, 1);
        }
        errno = saved;
    }
    void watch()
    {
        for (;;) {
            char c = 0;
            const ssize_t n = ::read(read_end_.get(), &c, 1);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // 0 means that the write end is closed; that and a real read error end the watcher
            // just as 'q' does.
            if (n <= 0 || c == 'q') {
                return;
            }
            {
                std::lock_guard<std::mutex> lock(_gRsc.end_mutex);
                _gRsc.stop_requested = true;
            }
            _gRsc.end_cond.notify_all();
        }
    }

    // The handler's copy of the write end's number; the ends are owned below.
    static inline volatile sig_atomic_t write_fd_ = -1;
    platform::base::UniqueFd read_end_;
    platform::base::UniqueFd write_end_;
    std::thread watcher_;
    struct sigaction old_term_ {};
    struct sigaction old_int_ {};
};

// Called with `end_mutex` held, as part of the wait condition; the list itself does not change
// while relays run.
bool any_relay_ended()
{
    for (const auto& params : _gRsc.params) {
        if (params->relay_ended()) {
            return true;
        }
    }
    return false;
}

// Refuses, before anything is made, an address that does not parse and one
// whose /30 network another tunnel already uses.
void check_addresses()
{
    std_deque<std::uint32_t> networks;
    for (const auto& params : _gRsc.params) {
        const PassThrough::CTunnelAddresses addresses = PassThrough::tunnel_addresses(params->wintun_ip_addr);
        // The mask clears the two lowest bits, so last octets of 141 and 142 both become 140 and
        // count as one network. Two tunnels that both keep the default address are refused the
        // same way.
        const std::uint32_t network = ntohl(addresses.peer.s_addr) & 0xFFFFFFFCu;
        if (brimlow_containers::holds(networks, network)) {
            throw std::invalid_argument("tunnel address \"" + params->wintun_ip_addr + "\" is given twice");
        }
        networks += network;
    }
}

}  // namespace

// Returns 0 after an orderly stop or the help text, 2 for a bad command line, -1 after a standard
// exception or a relay error and -2 for an exception of unknown type. `access` is used only while
// the devices are created.
int pass_through_main(int argc, char** argv, PassThrough::CCardAccess& access)
{
    std::string report;
    // Lines reach a pipe or a journal as they are written, not at exit.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // -20 is the highest priority and normally needs privileges; a refusal is ignored and the
    // program runs at its usual one.
    [[maybe_unused]] const int priority = setpriority(PRIO_PROCESS, 0, -20);
    std::printf("Pass Through application (Build: %s %s)\n", __DATE__, __TIME__);
    std::fflush(stdout);

    CArguments args;
    const bool read_ok = read_arguments(argc, argv, args);
    if (!read_ok || args.help) {
        const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "_zir_tun";
        const std::size_t slash = program.rfind('/');
        show_help(slash == std::string::npos ? program : program.substr(slash + 1));
        return read_ok ? 0 : 2;
    }

    int status = 0;
    std::unique_ptr<CStopSignals> signals;
    try {
        // Caught from here on: a signal during the set-up is remembered in `stop_requested` and
        // seen by the first `ended()` test.
        signals = std::make_unique<CStopSignals>();
        const std::size_t count = args.tunnel_count();
        for (std::size_t i = 0; i < count; ++i) {
            // Built in place on the heap, since the relay threads keep a reference to the set and
            // it must not move.
            auto params = std::make_shared<CPassThroughParams>(i);
            take(args.tun_names, i, params->tun_name);
            take(args.tun_paths, i, params->tun_path);
            take(args.pktq_paths, i, params->pktq_path);
            take(args.mem_offsets, i, params->mem_offset);
            take(args.in_sizes, i, params->in_mem_size);
            take(args.out_sizes, i, params->out_mem_size);
            take(args.sleeps, i, params->pktq_sleep_us);
            take(args.addresses, i, params->wintun_ip_addr);
            take(args.guids, i, params->wintun_guid);
            take(args.capacities, i, params->wintun_capacity);
            take(args.events, i, params->msg_dev_evt);
            _gRsc.params += params;
        }
        args = CArguments();

        check_addresses();
        // Every device of every tunnel exists, and every card was found,
        // before any slot memory is written.
        for (const auto& params : _gRsc.params) {
            // If one tunnel fails, the exception skips the activation of all; the devices made so
            // far are stopped further down.
            params->CreateDevices(!_gRsc.target_host, access);
        }
        for (const auto& params : _gRsc.params) {
            params->Activate();
        }

        // Belongs to this try block so that it is released before `Stop` runs: a relay needs
        // `end_mutex` to set its flag, and joining it with the mutex held would never end.
        std::unique_lock<std::mutex> lock(_gRsc.end_mutex);
        const auto ended = [] { return _gRsc.stop_requested || any_relay_ended(); };
        // A relay may have failed or a signal come already; then the start message is left out.
        if (!ended()) {
            if (BrimlowStd::g_sys_msg_on.load()) {
                const char* start_message =
                    "\n"
                    "### Pass Through software has got started.              ###\n"
                    "### Now you can run applications depend on QVN library. ###\n"
                    "### Never kill this process while you run them.         ###\n"
                    "\n";
                if (BrimlowStd::gptrSysMsg) {
                    BrimlowStd::gptrSysMsg->FPutS(Info, start_message, stdout);
                } else {
                    std::fputs(start_message, stdout);
                }
            }
            while (!ended()) {
                _gRsc.end_cond.wait(lock);
            }
        }
    } catch (ENonErrorException e) {
        report += "\n" + errstr(non_err_exp_c_str(e), "main", __LINE__, BRIMLOW_FILE) + "\n";
        status = 0;
    } catch (const std::exception& e) {
        report += "\n" + expstr(e) + "\n";
        status = -1;
    } catch (...) {
        report += "\nunknown exception\n";
        status = -2;
    }

    if (!report.empty()) {
        if (BrimlowStd::gptrSysMsg) {
            BrimlowStd::gptrSysMsg->Flush();
        }
        std::fputs(report.c_str(), stdout);
        std::fflush(stdout);
    }
    // Also reached after a failed set-up, when some sets have no devices or only one; `Stop` skips
    // what is missing.
    for (const auto& params : _gRsc.params) {
        params->Stop();
    }
    for (const auto& params : _gRsc.params) {
        // Read after `Stop`, when no relay can still set it; a status that already names a failure
        // is kept.
        if (status == 0 && params->relay_error.load()) {
            status = -1;
        }
    }
    _gRsc.params.clear();
    // Comes after all sets are gone, so that a second signal during the shutdown is still caught
    // and cannot cut it short.
    signals.reset();
    if (BrimlowStd::gptrSysMsg) {
        BrimlowStd::gptrSysMsg->Flush();
    }
    std::fflush(stdout);
    return status;
}
