/*
 * Carries IPv4 packets between a TUN interface and card slots. The constructor settles the address
 * pair, opens the interface and configures it; after that FillSlot moves packets from interface to
 * slot and SetSlotData from slot to interface. In both directions a slot holds a 64-bit word
 * followed by data that starts with the family header. Both paths use `tun` without a null check,
 * so they must have ended before close_utun resets it. Code after a `refuse` call relies on that
 * call not returning.
 */
#include "passthrough/tun/tun_device_class.h"

#include "passthrough/tun/dev_msg.h"
#include "passthrough/tun/packet_queue_device_class.h"
#include "platform/tun/tun.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <endian.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace PassThrough {

namespace {

// Bytes a read may bring: more than a slot holds, so that an oversized
// packet is seen whole and dropped instead of cut.
constexpr std::size_t kReadBufferSize = 2024;
// Must hold kMaxPacketSize plus the family header, rounded up to eight bytes, because SetSlotData
// copies that much with no further check.
constexpr std::size_t kWriteBufferSize = 4096;

// Copies strerror's text at once, since a later call may overwrite it, and keeps at most 50 bytes.
std::string error_text(int error)
{
    std::string text = std::strerror(error);
    if (text.size() > 50) {
        text.resize(50);
    }
    return text;
}

std::string dotted(in_addr address)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

}  // namespace

CTunnelAddresses tunnel_addresses(const std::string& address)
{
    std::uint32_t value = 0;
    if (!parse_tunnel_address(address, value)) {
        // Tell an out-of-range last octet apart, as operators mistype it most.
        const std::size_t end = address.find('/');
        const std::string bare = address.substr(0, end);
        const std::size_t dot = bare.rfind('.');
        std::uint32_t head = 0;
        if (dot != std::string::npos && std::count(bare.begin(), bare.end(), '.') == 3
            && parse_tunnel_address(bare.substr(0, dot) + ".0", head)) {
            const std::string last = bare.substr(dot + 1);
            // One to nine digits count as a number out of range; anything else there gets the
            // format message.
            if (!last.empty() && last.size() <= 9 && last.find_first_not_of("0123456789") == std::string::npos) {
                throw std::invalid_argument("Invalid 4th octet range");
            }
        }
        throw std::invalid_argument("Invalid IPv4 address format");
    }
    const std::uint32_t d = value & 0xFF;
    const std::uint32_t host_value = (value & 0xFFFFFF00u) | ((d & 252u) | 1u);
    // True for last octets such as 1, 5 or 9, which are the host's own place in their block, so
    // both ends would share one address.
    if (host_value == value) {
        throw std::invalid_argument("Invalid 4th octet range");
    }
    CTunnelAddresses result{};
    // The arithmetic above is in host byte order, while in_addr holds network order.
    result.host.s_addr = htonl(host_value);
    result.peer.s_addr = htonl(value);
    result.netmask.s_addr = htonl(0xFFFFFFFCu);
    return result;
}

CTUN_Device::CTUN_Device(const std::string& clone_path, const std::string& name, const std::string& address,
                         const std::string& /*guid*/, unsigned int /*capacity*/, bool hps_side)
    : CDevice("UTUN"), path(clone_path.empty() ? std::string(DEFAULT_TUN_PATH) : clone_path), tun_name(*this, name)
{
    // Refuse a bad address before an interface exists.
    CTunnelAddresses addresses = tunnel_addresses(address);
    if (hps_side) {
        std::swap(addresses.host, addresses.peer);
    }
    open_utun();
    if (dev_life_cycle_messages_on()) {
        DEV_DBG_OR_MSG_INFO(this, "object (TUN device)\n" + indent + "  Path    : \"" + path + "\"\n" + indent
                                      + "  TUN Name: \"" + tun_name.get(false) + "\"\n");
    }
    try {
        tun->configure(addresses.host, addresses.peer, addresses.netmask, kTunMtu);
    } catch (const std::system_error& e) {
        // The destructor does not run when a constructor throws, so the interface is closed here,
        // where a failing close is still reported.
        close_utun();
        refuse(std::string(e.what()), "CTUN_Device", __LINE__, BRIMLOW_FILE);
    }
    // The mask is spelled out as text and must change together with the one in tunnel_addresses.
    const std::string done = "set: " + tun_name.get(false) + " " + dotted(addresses.host) + " "
        + dotted(addresses.peer) + " netmask 255.255.255.252 mtu " + std::to_string(kTunMtu) + " up\n";
    std::fputs(done.c_str(), stdout);
}

CTUN_Device::~CTUN_Device()
{
    // The wait has to come before the close, which takes `tun` away from the packet paths.
    wait_for_deactivated();
    close_utun();
}

void CTUN_Device::open_utun()
{
    // The path comes from the command line: only a character device is
    // opened, so that no other kind of file is touched as root.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // Saved first, because building the message may change errno.
        const int error = errno;
        refuse("stat(" + path + ") failed (" + std::to_string(error) + ") - \"" + error_text(error) + "\"",
               "open_utun", __LINE__, BRIMLOW_FILE);
    }
    if (!S_ISCHR(info.st_mode)) {
        refuse("\"" + path + "\" is not a TUN clone device", "open_utun", __LINE__, BRIMLOW_FILE);
    }
    try {
        tun = std::make_unique<platform::tun::TunDevice>(tun_name.get(false), path);
    } catch (const std::system_error& e) {
        refuse(std::string(e.what()) + " failed (" + std::to_string(e.code().value()) + ") - \""
                   + error_text(e.code().value()) + "\"",
               "open_utun", __LINE__, BRIMLOW_FILE);
    }
    // Takes over the name the open interface reports; with an empty request this is where the
    // kernel's choice becomes known.
    tun_name.set(tun->name(), false);
}

void CTUN_Device::close_utun()
{
    if (!tun) {
        return;
    }
    const int error = tun->close();
    // Reset before the report, so `tun` is null even if reporting fails, and a second call returns
    // at the top.
    tun.reset();
    if (error != 0) {
        try {
            const std::string text = "close() failed (" + std::to_string(error) + ") - \"" + error_text(error) + "\"";
            _DEV_INFO(Error, "close_utun", __LINE__, BRIMLOW_FILE, this,
                      errstr(text, "close_utun", __LINE__, BRIMLOW_FILE));
        } catch (...) {
            // A report that cannot be made must not turn a close into a throw.
        }
    }
}

void CTUN_Device::Deactivate()
{
    // The quit flag and the wake come before the base class's part, so a relay blocked in
    // readPacket is released first. `tun` may already be null after close_utun. An exception from
    // the base class is reported, not passed on.
    receiving_thread_rsc.quit.store(true, std::memory_order_release);
    if (tun) {
        tun->wake();
    }
    try {
        CDevice::Deactivate();
    } catch (...) {
        report_failure(std::current_exception(), "Deactivate", __LINE__, BRIMLOW_FILE);
    }
}

void CTUN_Device::ReceivingThreadLoop()
{
    receiving_thread_rsc.quit.store(true, std::memory_order_release);
}

// Blocks until a packet that fits arrives. A read error or end of file still finishes the slot,
// with length 0, while an oversized packet is dropped and the read repeated.
void CTUN_Device::FillSlot(CSlotBase* p_slot)
{
    if (p_slot == nullptr) {
        refuse("invalid p_slot(= nullptr)", "FillSlot", __LINE__, BRIMLOW_FILE);
    }
    auto* slot = dynamic_cast<CSlot*>(p_slot);
    if (slot == nullptr) {
        refuse("invalid p_slot (not a card slot)", "FillSlot", __LINE__, BRIMLOW_FILE);
    }
    unsigned long long* raw = slot->GetRaw();
    auto* data = reinterpret_cast<unsigned char*>(raw + 1);
    alignas(8) unsigned char buffer[kReadBufferSize];
    std::size_t n = 0;
    for (;;) {
        // Cleared on each round, or bytes of a dropped packet could end up in the padding of the
        // next one.
        std::memset(buffer, 0, sizeof buffer);
        platform::tun::ReadResult result = platform::tun::ReadResult::Closed;
        try {
            result = tun->readPacket(buffer, sizeof buffer, n);
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "read() failed: %s\n", error_text(e.code().value()).c_str());
            n = 0;
            break;
        }
        if (result == platform::tun::ReadResult::Woken) {
            // Leaves before anything has been written to the slot's memory.
            throw Aborted;
        }
        if (result == platform::tun::ReadResult::Closed) {
            std::fputs("read() returned 0 (EOF?)\n", stderr);
            n = 0;
            break;
        }
        if (result == platform::tun::ReadResult::Truncated || n > kSlotDataSize) {
            // A slot's data field holds 1504 bytes; a longer packet would
            // overrun into the next slot.
            _DEV_INFO(Error, "FillSlot", __LINE__, BRIMLOW_FILE, this,
                      "packet of " + std::to_string(n) + " bytes > " + std::to_string(kSlotDataSize)
                          + ", dropped\n");
            continue;
        }
        break;
    }
    // For n = 61 the copy takes 64 bytes. The 1504-byte limit is itself a multiple of eight, so
    // rounding up never passes the data field.
    if (n > 0) {
        // Whole 64-bit words; the bytes after the packet are the buffer's zeros.
        std::memcpy(data, buffer, (n + 7) & ~std::size_t{7});
        slot->show_packet(data + kFamilyHeaderSize, n > kFamilyHeaderSize ? n - kFamilyHeaderSize : 0);
    }
    // The length word is little-endian and counts the family header, while FinishWriting gets the
    // size without it: 64 and 60 for a 60-byte packet. The relaxed store orders nothing by itself,
    // so it must stay ahead of FinishWriting, which marks the slot filled.
    std::atomic_ref<unsigned long long>(*raw).store(htole64(n), std::memory_order_relaxed);
    slot->FinishWriting(n >= kFamilyHeaderSize ? n - kFamilyHeaderSize : 0);
}

// Sends one packet and frees the slot only after the interface has taken all of it; each failure
// leaves through `refuse` before FinishReading.
void CTUN_Device::SetSlotData(CSlotBase& base_slot)
{
    auto* slot = dynamic_cast<CSlot*>(&base_slot);
    if (slot == nullptr) {
        refuse("invalid slot (not a card slot)", "SetSlotData", __LINE__, BRIMLOW_FILE);
    }
    unsigned long long* raw = slot->GetRaw();
    auto* data = reinterpret_cast<unsigned char*>(raw + 1);
    const unsigned long size = slot->get_packet_size();
    // The size comes from the slot and bounds the copy below, so it is checked before any use.
    if (size > kMaxPacketSize) {
        refuse("invalid pkt_size(= " + std::to_string(size) + ") > " + std::to_string(kMaxPacketSize), "SetSlotData",
               __LINE__, BRIMLOW_FILE);
    }
    // Overwrites the header in the slot itself, so the interface sees AF_INET in network order
    // whatever stood there.
    const std::uint32_t family = htonl(AF_INET);
    std::memcpy(data, &family, sizeof family);
    alignas(8) unsigned char buffer[kWriteBufferSize] = {};
    const unsigned long total = size + kFamilyHeaderSize;
    // Size 61 makes total 65 and copies 72 bytes; the write below passes only `total`, so the
    // padding is not sent.
    std::memcpy(buffer, data, (total + 7) & ~7UL);
    slot->show_packet(buffer + kFamilyHeaderSize, size);
    const long n = tun->writePacket(buffer, total);
    if (n == -1) {
        const int error = errno;
        refuse("write() failed (" + std::to_string(error) + ") - \"" + error_text(error) + "\"", "SetSlotData",
               __LINE__, BRIMLOW_FILE);
    }
    // One write is one packet on a TUN device, so a short count cannot be made good by writing the
    // rest.
    if (n != static_cast<long>(total)) {
        refuse("write() returnd " + std::to_string(n) + " != pkt_size(= " + std::to_string(total) + ")",
               "SetSlotData", __LINE__, BRIMLOW_FILE);
    }
    slot->FinishReading();
}

}  // namespace PassThrough
