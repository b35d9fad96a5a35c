#pragma once
// The pass-through program: its command line, its tunnels (one parameter
// set per tunnel, each with a TUN device, a packet-queue device and two
// relay threads) and the main routine that runs them until a relay ends or
// SIGTERM/SIGINT asks for the orderly stop.
//
// Thread model: the main routine builds, starts and stops the sets; each set
// has two relay threads; `_gRsc.end_mutex`/`end_cond` carry "a relay ended"
// and "stop requested" to the main routine.

#include "passthrough/std/containers.h"
#include "passthrough/std/std_thread.h"
#include "passthrough/tun/packet_queue_device_class.h"
#include "passthrough/tun/tun_device_class.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

constexpr const char* DEFAULT_PKTQ_PATH = "";
constexpr const char* DEFAULT_WINTUN_IP_ADDR = "192.168.240.11/24";
constexpr const char* DEFAULT_WINTUN_GUID = "{1623CCDD-EC75-4E59-BAEB-EB468B1EE603}";
constexpr unsigned long DEFAULT_MEM_OFFSET = 0;
constexpr unsigned long DEFAULT_IN_MEM_SIZE = 15200;   // bytes: ten slots
constexpr unsigned long DEFAULT_OUT_MEM_SIZE = 15200;  // bytes: ten slots
constexpr long long DEFAULT_PKTQ_SLEEP_US = 10000;     // microseconds
constexpr unsigned int DEFAULT_WINTUN_CAPACITY = 0x400000;

// The program's TUN device with a switchable new-packet line.
class CMyTUN_Device : public PassThrough::CTUN_Device {
public:
    using PassThrough::CTUN_Device::CTUN_Device;
    ~CMyTUN_Device() override;
    void EvtNewPacket() override;
    bool msg_dev_evt = false;
};

// The program's packet-queue device with a switchable new-packet line.
class CMyPacketQueueDevice : public PassThrough::CPacketQueueDevice {
public:
    using PassThrough::CPacketQueueDevice::CPacketQueueDevice;
    ~CMyPacketQueueDevice() override;
    void EvtNewPacket() override;
    bool msg_dev_evt = false;
};

class CPassThroughParams;
void tun_to_packet_queue_thread(CPassThroughParams& params);
void packet_queue_to_tun_thread(CPassThroughParams& params);

// One tunnel: its settings, its devices and its two relays.
class CPassThroughParams {
public:
    // The relays start at once and wait for activation.
    explicit CPassThroughParams(unsigned long set_index);
    CPassThroughParams(const CPassThroughParams&) = delete;
    CPassThroughParams& operator=(const CPassThroughParams&) = delete;
    // Stops the set; never throws.
    virtual ~CPassThroughParams();

    // Creates the TUN device, then the packet-queue device (which finds the
    // card through `access`). Throws when either cannot be made or the card's
    // slot memory cannot be opened; nothing is written to slot memory yet.
    void CreateDevices(bool hps, PassThrough::CCardAccess& access);
    // Activates both devices, then both relays.
    void Activate();
    // Wakes every device wait, quits both relays, then releases the
    // packet-queue device and the TUN device. Harmless when repeated.
    void Stop();

    // True once either relay has set its quit flag.
    bool relay_ended() const;

    unsigned long index;
    std::string tun_name;
    std::string tun_path = PassThrough::DEFAULT_TUN_PATH;
    std::string pktq_path = DEFAULT_PKTQ_PATH;
    unsigned long mem_offset = DEFAULT_MEM_OFFSET;
    unsigned long in_mem_size = DEFAULT_IN_MEM_SIZE;
    unsigned long out_mem_size = DEFAULT_OUT_MEM_SIZE;
    long long pktq_sleep_us = DEFAULT_PKTQ_SLEEP_US;
    std::string wintun_ip_addr = DEFAULT_WINTUN_IP_ADDR;
    std::string wintun_guid = DEFAULT_WINTUN_GUID;
    unsigned int wintun_capacity = DEFAULT_WINTUN_CAPACITY;
    bool msg_dev_evt = false;
    std::shared_ptr<CMyTUN_Device> tun_device;
    std::shared_ptr<CMyPacketQueueDevice> pktq_device;
    std::atomic<bool> relay_error{false};  // a relay ended on an error
    BrimlowStd::CThreadRsc thread_tun_to_pktq;
    BrimlowStd::CThreadRsc thread_pktq_to_tun;
};

class CResources {
public:
    virtual ~CResources();
    bool target_host = true;  // host side of the slot protocol (else the HPS side)
    std_deque<std::shared_ptr<CPassThroughParams>> params;
    std::condition_variable end_cond;
    std::mutex end_mutex;
    bool stop_requested = false;  // SIGTERM or SIGINT arrived; guarded by end_mutex
};

extern CResources _gRsc;

// Prints the help to stderr; `name` is the program's base name.
void show_help(const std::string& name);

// The main routine. `access` reaches the cards. Returns the exit status:
// 0 after help and after an orderly stop; 2 after a command-line error; -1
// after a failure (a std::exception, or a relay that ended on an error); -2
// after any other exception.
int pass_through_main(int argc, char** argv, PassThrough::CCardAccess& access);
