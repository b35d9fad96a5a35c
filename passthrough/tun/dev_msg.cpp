/*
 * Turns packets, addresses, protocol numbers and device events into readable log text and hands
 * finished lines to the process-wide message writer. A message gets a prefix from its owner
 * object, and errors also get a source position and a timestamp. Packet text is built by walking
 * the raw bytes, with a length check before each field, so a truncated packet yields a shorter
 * description instead of a read past its end. The global flags decide which kind of message is on,
 * and life-cycle messages have a switch of their own on top.
 */
#include "passthrough/tun/dev_msg.h"

#include "passthrough/tun/device_class.h"
#include "passthrough/tun/slot_base_class.h"

#include <ctime>
#include <iomanip>

namespace PassThrough {

// On from the start. Clearing it turns life-cycle messages off whatever the process-wide flags
// say, because dev_life_cycle_messages_on requires it.
std::atomic<bool> g_msg_on{true};

namespace {

// IANA Assigned Internet Protocol Numbers, keyword (description).
const char* const kProtocolNames[145] = {
    "HOPOPT (IPv6 Hop-by-Hop Option)",
    "ICMP (Internet Control Message Protocol)",
    "IGMP (Internet Group Management Protocol)",
    "GGP (Gateway-to-Gateway Protocol)",
    "IPv4 (IPv4 encapsulation)",
    "ST (Internet Stream Protocol)",
    "TCP (Transmission Control Protocol)",
    "CBT (Core-based trees)",
    "EGP (Exterior Gateway Protocol)",
    "IGP (Interior Gateway Protocol)",
    "BBN-RCC-MON (BBN RCC Monitoring)",
    "NVP-II (Network Voice Protocol)",
    "PUP (Xerox PUP)",
    "ARGUS (ARGUS)",
    "EMCON (EMCON)",
    "XNET (Cross Net Debugger)",
    "CHAOS (Chaos)",
    "UDP (User Datagram Protocol)",
    "MUX (Multiplexing)",
    "DCN-MEAS (DCN Measurement Subsystems)",
    "HMP (Host Monitoring Protocol)",
    "PRM (Packet Radio Measurement)",
    "XNS-IDP (XEROX NS IDP)",
    "TRUNK-1 (Trunk-1)",
    "TRUNK-2 (Trunk-2)",
    "LEAF-1 (Leaf-1)",
    "LEAF-2 (Leaf-2)",
    "RDP (Reliable Data Protocol)",
    "IRTP (Internet Reliable Transaction Protocol)",
    "ISO-TP4 (ISO Transport Protocol Class 4)",
    "NETBLT (Bulk Data Transfer Protocol)",
    "MFE-NSP (MFE Network Services Protocol)",
    "MERIT-INP (MERIT Internodal Protocol)",
    "DCCP (Datagram Congestion Control Protocol)",
    "3PC (Third Party Connect Protocol)",
    "IDPR (Inter-Domain Policy Routing Protocol)",
    "XTP (Xpress Transport Protocol)",
    "DDP (Datagram Delivery Protocol)",
    "IDPR-CMTP (IDPR Control Message Transport Protocol)",
    "TP++ (TP++ Transport Protocol)",
    "IL (IL Transport Protocol)",
    "IPv6 (IPv6 Encapsulation)",
    "SDRP (Source Demand Routing Protocol)",
    "IPv6-Route (Routing Header for IPv6)",
    "IPv6-Frag (Fragment Header for IPv6)",
    "IDRP (Inter-Domain Routing Protocol)",
    "RSVP (Resource Reservation Protocol)",
    "GRE (Generic Routing Encapsulation)",
    "DSR (Dynamic Source Routing Protocol)",
    "BNA (Burroughs Network Architecture)",
    "ESP (Encapsulating Security Payload)",
    "AH (Authentication Header)",
    "I-NLSP (Integrated Net Layer Security Protocol)",
    "SwIPe (SwIPe)",
    "NARP (NBMA Address Resolution Protocol)",
    "MOBILE (IP Mobility)",
    "TLSP (Transport Layer Security Protocol)",
    "SKIP (Simple Key-Management for Internet Protocol)",
    "IPv6-ICMP (ICMP for IPv6)",
    "IPv6-NoNxt (No Next Header for IPv6)",
    "IPv6-Opts (Destination Options for IPv6)",
    "Any host internal protocol",
    "CFTP (CFTP)",
    "Any local network",
    "SAT-EXPAK (SATNET and Backroom EXPAK)",
    "KRYPTOLAN (Kryptolan)",
    "RVD (MIT Remote Virtual Disk Protocol)",
    "IPPC (Internet Pluribus Packet Core)",
    "Any distributed file system",
    "SAT-MON (SATNET Monitoring)",
    "VISA (VISA Protocol)",
    "IPCU (Internet Packet Core Utility)",
    "CPNX (Computer Protocol Network Executive)",
    "CPHB (Computer Protocol Heart Beat)",
    "WSN (Wang Span Network)",
    "PVP (Packet Video Protocol)",
    "BR-SAT-MON (Backroom SATNET Monitoring)",
    "SUN-ND (SUN ND PROTOCOL-Temporary)",
    "WB-MON (WIDEBAND Monitoring)",
    "WB-EXPAK (WIDEBAND EXPAK)",
    "ISO-IP (International Organization for Standardization Internet Protocol)",
    "VMTP (Versatile Message Transaction Protocol)",
    "SECURE-VMTP (Secure Versatile Message Transaction Protocol)",
    "VINES (VINES)",
    "TTP (TTP)",
    "NSFNET-IGP (NSFNET-IGP)",
    "DGP (Dissimilar Gateway Protocol)",
    "TCF (TCF)",
    "EIGRP (EIGRP)",
    "OSPF (Open Shortest Path First)",
    "Sprite-RPC (Sprite RPC Protocol)",
    "LARP (Locus Address Resolution Protocol)",
    "MTP (Multicast Transport Protocol)",
    "AX.25 (AX.25)",
    "OS (KA9Q NOS compatible IP over IP tunneling)",
    "MICP (Mobile Internetworking Control Protocol)",
    "SCC-SP (Semaphore Communications Sec. Pro)",
    "ETHERIP (Ethernet-within-IP Encapsulation)",
    "ENCAP (Encapsulation Header)",
    "Any private encryption scheme",
    "GMTP (GMTP)",
    "IFMP (Ipsilon Flow Management Protocol)",
    "PNNI (PNNI over IP)",
    "PIM (Protocol Independent Multicast)",
    "ARIS (IBM's ARIS (Aggregate Route IP Switching) Protocol)",
    "SCPS (SCPS (Space Communications Protocol Standards))",
    "QNX (QNX)",
    "A/N (Active Networks)",
    "IPComp (IP Payload Compression Protocol)",
    "SNP (Sitara Networks Protocol)",
    "Compaq-Peer (Compaq Peer Protocol)",
    "IPX-in-IP (IPX in IP)",
    "VRRP (Virtual Router Redundancy Protocol)",
    "PGM (PGM Reliable Transport Protocol)",
    "Any 0-hop protocol",
    "L2TP (Layer Two Tunneling Protocol Version 3)",
    "DDX (D-II Data Exchange (DDX))",
    "IATP (Interactive Agent Transfer Protocol)",
    "STP (Schedule Transfer Protocol)",
    "SRP (SpectraLink Radio Protocol)",
    "UTI (Universal Transport Interface Protocol)",
    "SMP (Simple Message Protocol)",
    "SM (Simple Multicast Protocol)",
    "PTP (Performance Transparency Protocol)",
    "IS-IS over IPv4 (Intermediate System to Intermediate System (IS-IS) Protocol over IPv4)",
    "FIRE (Flexible Intra-AS Routing Environment)",
    "CRTP (Combat Radio Transport Protocol)",
    "CRUDP (Combat Radio User Datagram)",
    "SSCOPMCE (Service-Specific Connection-Oriented Protocol in a Multilink and Connectionless Environment)",
    "IPLT (IPLT)",
    "SPS (Secure Packet Shield)",
    "PIPE (Private IP Encapsulation within IP)",
    "SCTP (Stream Control Transmission Protocol)",
    "FC (Fibre Channel)",
    "RSVP-E2E-IGNORE (Reservation Protocol (RSVP) End-to-End Ignore)",
    "Mobility Header (Mobility Extension Header for IPv6)",
    "UDPLite (Lightweight User Datagram Protocol)",
    "MPLS-in-IP (Multiprotocol Label Switching Encapsulated in IP)",
    "manet (MANET Protocols)",
    "HIP (Host Identity Protocol)",
    "Shim6 (Site Multihoming by IPv6 Intermediation)",
    "WESP (Wrapped Encapsulating Security Payload)",
    "ROHC (Robust Header Compression)",
    "Ethernet (IPv6 Segment Routing)",
    "AGGFRAG (AGGFRAG encapsulation payload for ESP)",
};

// Reads two bytes in network order, whatever the host's own order or the pointer's alignment: 01
// BB gives 0x01BB, port 443. The caller must have checked that both bytes exist.
std::uint16_t be16(const unsigned char* p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

unsigned int be32(const unsigned char* p)
{
    // The top byte is widened to unsigned before the shift; as a promoted int, a value of 0x80 or
    // more would not fit after moving 24 bits. C0 A8 00 01 becomes 0xC0A80001, which address_str
    // prints as 192.168.0.1.
    return (static_cast<unsigned int>(p[0]) << 24) | (static_cast<unsigned int>(p[1]) << 16)
        | (static_cast<unsigned int>(p[2]) << 8) | p[3];
}

// Ports of a TCP or UDP header with `remaining` bytes from p.
void write_ports(const unsigned char* p, unsigned long remaining, std::ostringstream* os)
{
    // TCP and UDP both begin with source port and then destination port, two bytes each, so one
    // reader serves both. With 2 or 3 bytes left only the source is printed, and with fewer
    // nothing is.
    if (remaining >= 2) {
        *os << ", Src " << be16(p);
    }
    if (remaining >= 4) {
        *os << ", Dst " << be16(p + 2);
    }
}

}  // namespace

const char* protocol_name(unsigned char protocol)
{
    // The table is indexed directly by protocol number, so its entries must stay in numeric order
    // without gaps; 6 has to land on TCP and 17 on UDP. Numbers 145 to 252 fall through to
    // UNKNOWN. The results are string literals, so callers may keep the pointer and must not free
    // it.
    if (protocol < 145) {
        return kProtocolNames[protocol];
    }
    if (protocol == 253 || protocol == 254) {
        return "Use for experimentation and testing";
    }
    if (protocol == 255) {
        return "Reserved";
    }
    return "UNKNOWN";
}

std::string _prefix_str(BrimlowStd::CPropertyOwner* obj)
{
    // A dynamic_cast of a null pointer gives null, so a message without an owner falls through
    // both tests to the general prefix. Devices are tested first, and their own name is used in
    // place of a fixed word.
    if (auto* device = dynamic_cast<CDevice*>(obj)) {
        return device->name;
    }
    if (dynamic_cast<CSlotBase*>(obj) != nullptr) {
        return "SLOT";
    }
    return "PassThrough";
}

// Returns the flag itself, not its value, so a caller can switch a kind as well as test it. Kinds
// other than Debug and Error share the general message flag.
std::atomic<bool>& kind_flag(ESysMsgType kind)
{
    if (kind == Debug) {
        return BrimlowStd::g_sys_dbg_on;
    }
    if (kind == Error) {
        return BrimlowStd::g_sys_err_on;
    }
    return BrimlowStd::g_sys_msg_on;
}

void write_line(ESysMsgType kind, const std::string& line)
{
    FILE* stream = kind == Error ? stderr : stdout;
    // Without a writer object the line goes straight to the stream, so it is not lost. Neither
    // path adds a newline here; the text must bring its own.
    if (BrimlowStd::gptrSysMsg) {
        BrimlowStd::gptrSysMsg->FPutS(kind, line.c_str(), stream);
    } else {
        std::fputs(line.c_str(), stream);
    }
}

// Builds the whole message as one string, so it can be written with a single call. `func`, `line`
// and `file` are used for Error only, and then the first and last must not be null. Only the Error
// form ends with a newline added here; other kinds end just as `text` does.
std::string dev_info_line(ESysMsgType kind, const char* func, int line, const char* file,
                          BrimlowStd::CPropertyOwner* obj, const std::string& text)
{
    std::string full = _prefix_str(obj);
    full += ": ";
    full += text;
    if (kind == Error) {
        full += "\n     (";
        full += func;
        full += "(), L";
        full += std::to_string(line);
        full += " in ";
        full += file;
        full += ", ";
        full += SYS_TIMESTAMP_STR();
        full += ")\n";
    }
    return full;
}

// Appends to `os` and leaves what is already there. Empty or null input adds nothing; a version
// other than 4 or 6 adds just the version, such as "IPv5".
void get_ip_packet_str(const void* packet, unsigned long length, std::ostringstream* os)
{
    if (length == 0 || packet == nullptr) {
        return;
    }
    const auto* p = static_cast<const unsigned char*>(packet);
    const unsigned version = p[0] >> 4;
    *os << "IPv" << version;
    if (version == 4) {
        // Each field is tested for its own last byte, so the output grows with the length: 12
        // bytes give version and protocol, 16 add the source and 20 the destination.
        if (length >= 16) {
            *os << ", Src " << address_str(be32(p + 12));
        }
        if (length >= 20) {
            *os << ", Dst " << address_str(be32(p + 16));
        }
        if (length < 10) {
            return;
        }
        const unsigned char protocol = p[9];
        *os << ", " << protocol_name(protocol);
        // The low four bits count 32-bit words: 5 means 20 bytes, 6 means 24. Smaller counts are
        // raised to 20, the minimum IPv4 header, so that ports are not read from inside the
        // addresses.
        unsigned long header = 4UL * (p[0] & 0x0F);
        if (header < 20) {
            header = 20;
        }
        // Beyond this point `length - header` is positive; without the return the unsigned
        // subtraction could wrap to a huge remaining count.
        if (header >= length) {
            return;
        }
        if (protocol == 6 || protocol == 17) {
            write_ports(p + header, length - header, os);
        }
        return;
    }
    if (version != 6) {
        return;
    }
    if (length < 24) {
        return;
    }
    ipv6_address address{};
    std::copy(p + 8, p + 24, address.bytes);
    *os << ", Src " << address_str(address);
    if (length < 40) {
        return;
    }
    std::copy(p + 24, p + 40, address.bytes);
    *os << ", Dst " << address_str(address);
    // Extension headers form a chain in which each names the type of the one after it. The walk
    // follows it from byte 40, after the fixed header, until it meets TCP or UDP, an unhandled
    // type or the end of the data. Every step moves on by at least 8 bytes, so the loop ends.
    unsigned next = p[6];
    unsigned long offset = 40;
    while (offset < length) {
        if (next == 0 || next == 43 || next == 60) {
            // The length byte is the header's second one; without it the
            // walk cannot go on.
            if (offset + 1 >= length) {
                return;
            }
            // The length byte counts 8-byte units beyond the first 8 bytes: 0 means 8 bytes, 2
            // means 24. `next` must be read before `offset` moves, as it lies in the current
            // header.
            const unsigned long size = 8UL * p[offset + 1] + 8;
            next = p[offset];
            offset += size;
        } else if (next == 44) {
            // A fragment header has a fixed size of 8 bytes and no length byte, so it cannot share
            // the branch above.
            next = p[offset];
            offset += 8;
        } else if (next == 6 || next == 17) {
            write_ports(p + offset, length - offset, os);
            return;
        } else {
            return;
        }
    }
}

std::string address_str(unsigned int address)
{
    return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "."
        + std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Writes eight hex groups first and then shortens one run of zero groups in the finished text.
// Searching from seven ":0" pieces down to two makes the longest match win, and the leftmost among
// equals. A single ":0" is left as it is.
std::string address_str(const ipv6_address& address)
{
    std::ostringstream os;
    os << std::hex;
    for (int i = 0; i < 8; ++i) {
        if (i > 0) {
            os << ":";
        }
        // The shift promotes the bytes to int, so the stream prints a number and not characters.
        // Leading zeros drop out: 0D B8 becomes "db8".
        os << ((address.bytes[2 * i] << 8) | address.bytes[2 * i + 1]);
    }
    std::string text = os.str();
    for (int zeros = 7; zeros >= 2; --zeros) {
        std::string pattern;
        for (int k = 0; k < zeros; ++k) {
            pattern += ":0";
        }
        std::size_t at = std::string::npos;
        // An occurrence must end at a group boundary (":0" followed by ':'
        // or the end), or ":0:0" would match the start of ":0:0db8".
        for (std::size_t from = text.find(pattern); from != std::string::npos;
             from = text.find(pattern, from + 1)) {
            const std::size_t end = from + pattern.size();
            if (end == text.size() || text[end] == ':') {
                at = from;
                break;
            }
        }
        if (at == std::string::npos) {
            continue;
        }
        const bool reaches_end = at + pattern.size() == text.size();
        // The colon before the next group stays in the text, so one more makes "::"; at the end
        // there is none, so both are written. 2001:db8:0:0:0:0:0:1 matches five pieces and becomes
        // 2001:db8::1.
        text.replace(at, pattern.size(), reaches_end ? "::" : ":");
        // A zero first group has no colon before it and so is never part of the match. Removing it
        // here turns "0::1" into "::1", and the all-zero address from "0::" into "::".
        if (text.rfind("0::", 0) == 0) {
            text.erase(0, 1);
        }
        return text;
    }
    return text;
}

}  // namespace PassThrough

// Gives local time with nine fractional digits. If the clock cannot be read, time zero is
// converted instead; if the conversion fails, the all-zero date stays.
std::string SYS_TIMESTAMP_STR()
{
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
        ts.tv_sec = 0;
        ts.tv_nsec = 0;
    }
    std::tm local{};
    bool converted = false;
    {
        std::lock_guard<std::mutex> lock(BrimlowStd::g_mutex_time);
        converted = localtime_r(&ts.tv_sec, &local) != nullptr;
    }
    char date[64] = "0000-00-00 00:00:00";
    if (converted) {
        std::strftime(date, sizeof date, "%F %T", &local);
    }
    char nanos[16];
    // Zero padding keeps the fraction correct: 5000000 ns must read ".005000000", not ".5000000".
    std::snprintf(nanos, sizeof nanos, ".%09ld", static_cast<long>(ts.tv_nsec));
    return std::string(date) + nanos;
}

bool dev_life_cycle_messages_on()
{
    return PassThrough::g_msg_on.load()
        && (BrimlowStd::g_sys_msg_on.load() || BrimlowStd::g_sys_dbg_on.load());
}

void DEV_DBG_OR_MSG_INFO(BrimlowStd::CPropertyOwner* obj, const std::string& text)
{
    // Either flag is enough for life-cycle messages, so the kind follows the one that is on, with
    // Debug winning when both are. The position passed below is this function's own, not its
    // caller's.
    const ESysMsgType kind = BrimlowStd::g_sys_dbg_on.load() ? Debug : Info;
    _DEV_INFO(kind, "DEV_DBG_OR_MSG_INFO", __LINE__, BRIMLOW_FILE, obj, text);
}
