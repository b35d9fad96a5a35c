#pragma once
// The line forms of the pass-through program's diagnostics:
// - `_DEV_INFO`: a device line, tagged with the device's name;
// - `DEV_DBG_OR_MSG_INFO`: a life-cycle line, debug or information by the
//   debug flag;
// - `_SYS_LOG`: a time-stamped system line;
// - `_DEV_TIME`: a time-stamped event line;
// - the packet summary (`get_ip_packet_str`, `address_str`).
// Every line goes, whole, to the process's message writer (CSysMsg).
//
// A form called without arguments writes the caller's text as it is: it is
// never read as a format, since texts may carry outside input (paths,
// names). Forms with arguments format printf-style into a 2048-byte buffer.
//
// Thread model: any thread may write a line; flags are read atomically.

#include "passthrough/std/sys_msg_class.h"

#include <atomic>
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>

namespace BrimlowStd {
class CPropertyOwner;
}

namespace PassThrough {

// Gates every device line, event line and packet summary (not system lines).
extern std::atomic<bool> g_msg_on;

struct ipv6_address {
    unsigned char bytes[16];  // network order
};

// The device's name for a CDevice, "SLOT" for a CSlotBase, else "PassThrough".
std::string _prefix_str(BrimlowStd::CPropertyOwner* obj);

// Appends a one-line summary of the IP packet to *os; reads nothing past
// `length` bytes.
void get_ip_packet_str(const void* packet, unsigned long length, std::ostringstream* os);

// "a.b.c.d" of a host-order value (highest byte first).
std::string address_str(unsigned int address);
// Lower-case hexadecimal groups with one run of zero groups compressed.
std::string address_str(const ipv6_address& address);

// Name of an IP protocol number ("UDP (User Datagram Protocol)", ...).
const char* protocol_name(unsigned char protocol);

// The flag of a message kind: debug, error, else information.
std::atomic<bool>& kind_flag(ESysMsgType kind);

// Writes one finished line as `kind` (errors to stderr, the rest to stdout).
void write_line(ESysMsgType kind, const std::string& line);

// The caller's text verbatim without arguments; printf-style with them,
// cut at 2047 bytes.
template <class... Args>
std::string format_text(const std::string& format, Args&&... args)
{
    if constexpr (sizeof...(Args) == 0) {
        return format;
    } else {
        char buffer[2048];
        const int n = std::snprintf(buffer, sizeof buffer, format.c_str(), std::forward<Args>(args)...);
        if (n < 0) {
            return std::string();
        }
        return std::string(buffer);
    }
}

std::string dev_info_line(ESysMsgType kind, const char* func, int line, const char* file,
                          BrimlowStd::CPropertyOwner* obj, const std::string& text);

}  // namespace PassThrough

// Local time of the real-time clock as "%F %T" "." and 9 digits of ns.
std::string SYS_TIMESTAMP_STR();

// A device line: "<prefix>: <text>"; an Error line also gets a second line
// naming func, line, file and the time. Written only while g_msg_on and the
// kind's flag are set.
template <class... Args>
void _DEV_INFO(ESysMsgType kind, const char* func, int line, const char* file,
               BrimlowStd::CPropertyOwner* obj, const std::string& format, Args&&... args)
{
    if (!PassThrough::g_msg_on.load() || !PassThrough::kind_flag(kind).load()) {
        return;
    }
    const std::string text = PassThrough::format_text(format, std::forward<Args>(args)...);
    const std::string full = PassThrough::dev_info_line(kind, func, line, file, obj, text);
    if (PassThrough::kind_flag(kind).load()) {
        PassThrough::write_line(kind, full);
    }
}

// A life-cycle line: Debug while the debug flag is set, else Info.
void DEV_DBG_OR_MSG_INFO(BrimlowStd::CPropertyOwner* obj, const std::string& text);

// Whether the devices' life-cycle messages are to be built at all.
bool dev_life_cycle_messages_on();

// A system line on stderr: "<time> <func>() (L<line> in <file>): <text>".
// Gated by the error flag alone.
template <class... Args>
void _SYS_LOG(ESysMsgType /*kind*/, const char* func, int line, const char* file,
              const std::string& format, Args&&... args)
{
    if (!BrimlowStd::g_sys_err_on.load()) {
        return;
    }
    std::string full = SYS_TIMESTAMP_STR();
    full += " ";
    full += func;
    full += "() (L";
    full += std::to_string(line);
    full += " in ";
    full += file;
    full += "): ";
    full += PassThrough::format_text(format, std::forward<Args>(args)...);
    full += "\n";
    if (BrimlowStd::g_sys_err_on.load()) {
        PassThrough::write_line(Error, full);
    }
}

// An event line on stdout: "<time> <text>". Gated by g_msg_on and the
// information flag.
template <class... Args>
void _DEV_TIME(ESysMsgType /*kind*/, const std::string& format, Args&&... args)
{
    if (!PassThrough::g_msg_on.load() || !BrimlowStd::g_sys_msg_on.load()) {
        return;
    }
    std::string full = SYS_TIMESTAMP_STR();
    full += " ";
    full += PassThrough::format_text(format, std::forward<Args>(args)...);
    if (BrimlowStd::g_sys_msg_on.load()) {
        PassThrough::write_line(Info, full);
    }
}
