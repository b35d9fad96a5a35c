#pragma once
// The host's end of one tunnel: a TUN network interface with the host end of
// a /30 point-to-point address pair. `FillSlot` reads one packet from the
// interface into an out slot; `SetSlotData` writes the packet of an in slot
// to the interface. The device's own receiving thread has nothing to do.
//
// Addresses are set with ioctl after a strict parse of the address text;
// nothing is run through a shell. The MTU is 1500 bytes, so that a packet
// with its family header fits a slot's 1504-byte data field; a longer
// packet read from the interface is dropped and reported.
//
// Stop: `Deactivate` wakes a relay waiting in FillSlot, which then ends
// with the orderly-stop value `Aborted`.
//
// Thread model: FillSlot on the producing relay, SetSlotData on the
// consuming relay, both on the same interface; the controlling thread
// makes, deactivates and destroys the device.

#include "passthrough/std/properties.h"
#include "passthrough/tun/device_class.h"
#include "passthrough/tun/slot_base_class.h"

#include <netinet/in.h>

#include <memory>
#include <string>

namespace platform::tun {
class TunDevice;
}

namespace PassThrough {

// Clone device opened when an empty path is given.
constexpr const char* DEFAULT_TUN_PATH = "/dev/net/tun";
// MTU of the interface: the largest packet a slot carries.
constexpr int kTunMtu = 1500;

class CTUN_DeviceIF {
public:
    virtual ~CTUN_DeviceIF() = default;
    virtual void FillSlot(CSlotBase* p_slot) = 0;
    virtual void SetSlotData(CSlotBase& slot) = 0;
};

class CRoPropertyTUN_Name : public BrimlowStd::CStringProperty {
public:
    using BrimlowStd::CStringProperty::CStringProperty;
};

// The addresses of a tunnel's host end, from the tunnel address text.
struct CTunnelAddresses {
    in_addr host;     // same first three octets, last octet (d & 252) | 1
    in_addr peer;     // the tunnel address itself
    in_addr netmask;  // 255.255.255.252
};

// Strict parse of the tunnel address text ("a.b.c.d" or "a.b.c.d/n").
// Throws std::invalid_argument with "Invalid IPv4 address format" or
// "Invalid 4th octet range".
CTunnelAddresses tunnel_addresses(const std::string& address);

class CTUN_Device : public CDevice, public CTUN_DeviceIF {
public:
    // path: the TUN clone device (DEFAULT_TUN_PATH when empty); name: the
    // interface name asked for (empty: the kernel picks one); address: the
    // tunnel address text. guid and capacity are accepted for other
    // platforms and not used. hps_side: the interface takes the card's end
    // of the tunnel (local address = the tunnel address, peer = the host end).
    CTUN_Device(const std::string& path, const std::string& name, const std::string& address,
                const std::string& guid, unsigned int capacity, bool hps_side = false);
    ~CTUN_Device() override;

    void Deactivate() override;
    void FillSlot(CSlotBase* p_slot) override;
    void SetSlotData(CSlotBase& slot) override;
    void ReceivingThreadLoop() override;

    void open_utun();
    // Closes the interface; a failing close is reported as an error
    // message, never thrown. `tun` is null afterwards either way.
    void close_utun();

    std::string path;
    CRoPropertyTUN_Name tun_name;
    std::unique_ptr<platform::tun::TunDevice> tun;  // null once closed
};

}  // namespace PassThrough
