#pragma once
// An RTP packet builder for SMPTE ST 291-1 ancillary data written from RFC
// 8331 (sections 2 and 2.1) and RFC 3550 (section 5.1) alone, so that tests
// can compare what the library puts on the wire with an independent
// rendering of the same packets. Nothing here uses the library's code.

#include <cstdint>
#include <vector>

namespace test::rfc8331 {

// One ANC data packet (RFC 8331 section 2.1) with 8-bit DID, SDID and user
// data words; the builder adds the parity bits (b8 even parity of b0-b7,
// b9 = NOT b8) and the checksum word.
struct AncPacket {
    bool c = false;
    std::uint16_t line = 9;       // 11 bits
    std::uint16_t offset = 0;     // 12 bits
    bool s = false;
    std::uint8_t stream = 0;      // 7 bits
    std::uint8_t did = 0x41;
    std::uint8_t sdid = 0x05;
    std::vector<std::uint8_t> udw;
};

class BitWriter {
public:
    void put(std::uint32_t value, int bits)
    {
        for (int i = bits - 1; i >= 0; --i) {
            if (used_ % 8 == 0) {
                bytes_.push_back(0);
            }
            if ((value >> i) & 1u) {
                bytes_.back() |= static_cast<std::uint8_t>(0x80u >> (used_ % 8));
            }
            ++used_;
        }
    }
    // Zero bits up to the next 32-bit boundary (word_align).
    void align32()
    {
        while (used_ % 32 != 0) {
            put(0, 1);
        }
    }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t used_ = 0;
};

inline std::uint16_t withParity(std::uint8_t v)
{
    int ones = 0;
    for (int i = 0; i < 8; ++i) {
        ones += (v >> i) & 1;
    }
    const std::uint16_t b8 = (ones % 2) != 0 ? 1 : 0;
    return static_cast<std::uint16_t>(v | b8 << 8 | (b8 ^ 1u) << 9);
}

// The ANC data of one RTP payload: the packets one after another, each
// ending on a 32-bit boundary.
inline std::vector<std::uint8_t> ancData(const std::vector<AncPacket>& packets)
{
    BitWriter w;
    for (const AncPacket& p : packets) {
        w.put(p.c ? 1 : 0, 1);
        w.put(p.line, 11);
        w.put(p.offset, 12);
        w.put(p.s ? 1 : 0, 1);
        w.put(p.stream, 7);
        const std::uint16_t did = withParity(p.did);
        const std::uint16_t sdid = withParity(p.sdid);
        const std::uint16_t dc = withParity(static_cast<std::uint8_t>(p.udw.size()));
        w.put(did, 10);
        w.put(sdid, 10);
        w.put(dc, 10);
        std::uint32_t sum = (did & 0x1FFu) + (sdid & 0x1FFu) + (dc & 0x1FFu);
        for (std::uint8_t u : p.udw) {
            const std::uint16_t word = withParity(u);
            w.put(word, 10);
            sum += word & 0x1FFu;
        }
        sum &= 0x1FFu;
        const std::uint32_t checksum = sum | (((sum >> 8) & 1u) ^ 1u) << 9;
        w.put(checksum, 10);
        w.align32();
    }
    return w.bytes();
}

// The RFC 8331 payload from the Length field on: Length (octets of ANC
// data), ANC_Count, F and 22 reserved bits, then the data.
inline std::vector<std::uint8_t> payload(const std::vector<AncPacket>& packets, std::uint8_t f = 0)
{
    const std::vector<std::uint8_t> data = ancData(packets);
    std::vector<std::uint8_t> out;
    out.push_back(static_cast<std::uint8_t>(data.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(data.size()));
    out.push_back(static_cast<std::uint8_t>(packets.size()));
    out.push_back(static_cast<std::uint8_t>((f & 3u) << 6));
    out.push_back(0);
    out.push_back(0);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

struct RtpFields {
    bool marker = false;
    std::uint8_t payloadType = 100;
    std::uint32_t sequence = 0;  // extended: low 16 bits in the RTP header
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
};

// Whole RTP packet: RFC 3550 fixed header (V=2, no padding, extension or
// CSRC), the extended sequence number's high 16 bits, then `payloadBytes`
// (from the Length field on).
inline std::vector<std::uint8_t> rtpPacket(const RtpFields& r, const std::vector<std::uint8_t>& payloadBytes)
{
    std::vector<std::uint8_t> out;
    out.push_back(0x80);
    out.push_back(static_cast<std::uint8_t>((r.marker ? 0x80 : 0) | (r.payloadType & 0x7F)));
    out.push_back(static_cast<std::uint8_t>(r.sequence >> 8));
    out.push_back(static_cast<std::uint8_t>(r.sequence));
    for (int i = 3; i >= 0; --i) {
        out.push_back(static_cast<std::uint8_t>(r.timestamp >> (8 * i)));
    }
    for (int i = 3; i >= 0; --i) {
        out.push_back(static_cast<std::uint8_t>(r.ssrc >> (8 * i)));
    }
    out.push_back(static_cast<std::uint8_t>(r.sequence >> 24));
    out.push_back(static_cast<std::uint8_t>(r.sequence >> 16));
    out.insert(out.end(), payloadBytes.begin(), payloadBytes.end());
    return out;
}

}  // namespace test::rfc8331
