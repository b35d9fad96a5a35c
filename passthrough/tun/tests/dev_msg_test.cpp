/*
 * Checks the wording of the program's messages: addresses, protocol names, one-line packet
 * summaries and the lines the logging macros put out. The formatting functions are called directly
 * on hand-built values and packets, while macro output is collected by a MessageCapture and read
 * back as lines with a stream, a type and a text. Which macro lines appear depends on global
 * switches shared by the whole process, so the tests that log set the switches they rely on first.
 */
#include "passthrough/tun/dev_msg.h"

#include "passthrough/tun/slot_base_class.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace PassThrough;
using tun_test::MessageCapture;

// "YYYY-MM-DD hh:mm:ss.nnnnnnnnn"
bool timestamp_shaped(const std::string& text)
{
    // A "d" stands for one digit and other characters for themselves. The shape is 29 characters
    // long, the length the device line test cuts out of its message.
    const std::string shape = "dddd-dd-dd dd:dd:dd.ddddddddd";
    // Equal lengths are required first, which also keeps text[i] in range in the loop.
    if (text.size() != shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == 'd' ? !digit : text[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

std::string summary(const std::vector<unsigned char>& packet)
{
    std::ostringstream os;
    get_ip_packet_str(packet.data(), packet.size(), &os);
    return os.str();
}

// Builds an IPv4 packet of `total` bytes whose header is `header_words` 32-bit words long; 5 words
// give a first byte of 0x45.
std::vector<unsigned char> ipv4(unsigned char protocol, unsigned header_words, std::size_t total)
{
    // The fields are written into a 64-byte buffer that is cut to size at the end, so even a
    // 9-byte packet can be made without writing past its end.
    std::vector<unsigned char> p(64, 0);
    p[0] = static_cast<unsigned char>(0x40 | header_words);
    p[9] = protocol;
    const unsigned char src[4] = {192, 168, 240, 11};
    const unsigned char dst[4] = {10, 0, 0, 1};
    std::copy(src, src + 4, p.begin() + 12);
    std::copy(dst, dst + 4, p.begin() + 16);
    const std::size_t ports = header_words * 4;
    // Ports are filled in only if all four bytes fit. With 5 header words and a total of 22, 24
    // bytes would be needed, so bytes 20 and 21 stay zero and the summary reads "Src 0".
    if (total >= ports + 4) {
        p[ports] = 0x13;
        p[ports + 1] = 0x88;  // 5000
        p[ports + 2] = 0x00;
        p[ports + 3] = 0x35;  // 53
    }
    p.resize(total);
    return p;
}

TEST(TunMessages, Ipv4AddressText)
{
    // The highest byte comes first in the text: 0xC0 is 192, 0x0B is 11.
    EXPECT_EQ(address_str(0xC0A8F00Bu), "192.168.240.11");
    EXPECT_EQ(address_str(0u), "0.0.0.0");
}

TEST(TunMessages, Ipv6AddressCompression)
{
    struct Case {
        std::vector<unsigned> groups;
        const char* text;
    };
    // Of two equally long zero runs the first is shortened: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
        {{0xfe80, 0, 0, 0, 0, 0, 0, 1}, "fe80::1"},
        {{0, 0, 1, 2, 3, 4, 5, 6}, "0:0:1:2:3:4:5:6"},
        {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},
        {{0x2001, 0xdb8, 1, 2, 3, 4, 5, 6}, "2001:db8:1:2:3:4:5:6"},
        {{0x2001, 0xdb8, 0, 0, 0, 0, 0, 0}, "2001:db8::"},
    };
    for (const auto& c : cases) {
        ipv6_address a{};
        for (int i = 0; i < 8; ++i) {
            // Groups are stored high byte first, so 0xfe80 becomes the bytes 0xfe, 0x80.
            a.bytes[2 * i] = static_cast<unsigned char>(c.groups[i] >> 8);
            a.bytes[2 * i + 1] = static_cast<unsigned char>(c.groups[i] & 0xFF);
        }
        EXPECT_EQ(address_str(a), c.text);
    }
}

TEST(TunMessages, ProtocolNames)
{
    EXPECT_STREQ(protocol_name(17), "UDP (User Datagram Protocol)");
    EXPECT_STREQ(protocol_name(6), "TCP (Transmission Control Protocol)");
    EXPECT_STREQ(protocol_name(61), "Any host internal protocol");
    // 145 and 200 have no name, while 253 and 255 above them do, so the gap must not swallow the
    // top of the range.
    EXPECT_STREQ(protocol_name(145), "UNKNOWN");
    EXPECT_STREQ(protocol_name(200), "UNKNOWN");
    EXPECT_STREQ(protocol_name(253), "Use for experimentation and testing");
    EXPECT_STREQ(protocol_name(255), "Reserved");
}

TEST(TunMessages, PacketSummaries)
{
    struct Case {
        const char* name;
        std::vector<unsigned char> packet;
        const char* text;
    };
    // One byte short of the 40-byte IPv6 header: the source (bytes 8 to 23) is complete, the
    // destination (24 to 39) is not, so the summary stops after the source.
    std::vector<unsigned char> v6(39, 0);
    v6[0] = 0x60;
    v6[8] = 0xfe;
    v6[9] = 0x80;
    v6[23] = 1;
    // 40 bytes of header, 8 of options and 4 of ports.
    std::vector<unsigned char> v6_udp(52, 0);
    v6_udp[0] = 0x60;
    v6_udp[6] = 60;  // destination options, 8 bytes, then UDP
    v6_udp[23] = 1;
    v6_udp[39] = 2;
    v6_udp[40] = 17;
    // The length counts 8-byte units beyond the first 8 bytes, so 0 means 8 bytes and the ports
    // start at 48.
    v6_udp[41] = 0;
    v6_udp[48] = 0x00;
    v6_udp[49] = 0x07;
    v6_udp[50] = 0x00;
    v6_udp[51] = 0x09;
    std::vector<unsigned char> v6_cut(41, 0);
    v6_cut[0] = 0x60;
    v6_cut[6] = 0;  // hop-by-hop whose length byte lies beyond the packet
    // A summary goes only as far as the bytes present allow: 9 bytes of IPv4 give just the
    // version, 20 add addresses and protocol, 28 add both ports. With 6 header words the ports
    // move to byte 24. Protocol 200 gets no ports although the bytes are there.
    const Case cases[] = {
        {"empty", {}, ""},
        {"v5", {0x50, 1, 2}, "IPv5"},
        {"short v4", ipv4(17, 5, 9), "IPv4"},
        {"v4 header only", ipv4(17, 5, 20),
         "IPv4, Src 192.168.240.11, Dst 10.0.0.1, UDP (User Datagram Protocol)"},
        {"v4 udp", ipv4(17, 5, 28),
         "IPv4, Src 192.168.240.11, Dst 10.0.0.1, UDP (User Datagram Protocol), Src 5000, Dst 53"},
        {"v4 options", ipv4(6, 6, 28),
         "IPv4, Src 192.168.240.11, Dst 10.0.0.1, TCP (Transmission Control Protocol), Src 5000, Dst 53"},
        {"v4 one port byte pair", ipv4(6, 5, 22),
         "IPv4, Src 192.168.240.11, Dst 10.0.0.1, TCP (Transmission Control Protocol), Src 0"},
        {"v4 protocol 200", ipv4(200, 5, 28), "IPv4, Src 192.168.240.11, Dst 10.0.0.1, UNKNOWN"},
        {"v6 39 bytes", v6, "IPv6, Src fe80::1"},
        {"v6 udp after options", v6_udp, "IPv6, Src ::1, Dst ::2, Src 7, Dst 9"},
        {"v6 cut extension", v6_cut, "IPv6, Src ::, Dst ::"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(summary(c.packet), c.text) << c.name;
    }
}

TEST(TunMessages, DeviceLinesAreGatedAndVerbatim)
{
    MessageCapture capture;
    g_msg_on = true;
    BrimlowStd::g_sys_err_on = true;
    // Without further arguments the text is not treated as a format, so "%s" and "%n" come out as
    // written. The call with the argument 3 below does expand its "%d".
    _DEV_INFO(Error, "func", 42, "file", nullptr, std::string("100%s done %n"));
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].file, stderr);
    const std::string head = "PassThrough: 100%s done %n\n     (func(), L42 in file, ";
    ASSERT_EQ(lines[0].text.rfind(head, 0), 0u) << lines[0].text;
    EXPECT_TRUE(timestamp_shaped(lines[0].text.substr(head.size(), 29))) << lines[0].text;
    EXPECT_EQ(lines[0].text.substr(head.size() + 29), ")\n");

    _DEV_INFO(Info, "func", 1, "file", nullptr, std::string("%d items\n"), 3);
    EXPECT_EQ(capture.lines().back().text, "PassThrough: 3 items\n");

    g_msg_on = false;
    _DEV_INFO(Error, "func", 1, "file", nullptr, std::string("hidden"));
    _DEV_TIME(Info, std::string("hidden"));
    _SYS_LOG(Error, "relay", 7, "cli", std::string("system %s line"));
    lines = capture.lines();
    // Two lines from before plus the system line: g_msg_on holds back both device macros but not
    // _SYS_LOG.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines.back().text.find(" relay() (L7 in cli): system %s line\n"), std::string::npos);
    EXPECT_EQ(lines.back().file, stderr);
}

TEST(TunMessages, LifeCycleLineKinds)
{
    MessageCapture capture;
    g_msg_on = true;
    BrimlowStd::g_sys_msg_on = false;
    BrimlowStd::g_sys_dbg_on = true;
    // The debug switch alone is enough to turn life cycle messages on.
    EXPECT_TRUE(dev_life_cycle_messages_on());
    DEV_DBG_OR_MSG_INFO(nullptr, "as debug\n");
    BrimlowStd::g_sys_msg_on = true;
    BrimlowStd::g_sys_dbg_on = false;
    DEV_DBG_OR_MSG_INFO(nullptr, "as info\n");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    // The line's type follows the switch that let it through: debug for the first call, info for
    // the second.
    EXPECT_EQ(lines[0].type, Debug);
    EXPECT_EQ(lines[1].type, Info);
    EXPECT_EQ(lines[1].text, "PassThrough: as info\n");
}

TEST(TunMessages, TimestampShape)
{
    EXPECT_TRUE(timestamp_shaped(SYS_TIMESTAMP_STR())) << SYS_TIMESTAMP_STR();
}

}  // namespace
