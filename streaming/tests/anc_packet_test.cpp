// ANC data packets: the packing into RFC 8331 units, the parsing back with
// checksums, the unit-set life cycle, and agreement both ways with an
// encoder and decoder written here from the RFC's bit layout.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "streaming/core/api/qvn_anc_api.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- the RFC 8331 layout as a string of bits ------------------------------------

int parity8(unsigned v)
{
    // Returns 1 for an odd number of ones in the low eight bits, otherwise 0.
    int ones = 0;
    for (int b = 0; b < 8; ++b) {
        ones += (v >> b) & 1;
    }
    return ones % 2;
}

// Makes a 10-bit word from 8 bits: bit 8 makes the number of ones even, and bit 9 is its inverse.
// 0x01 has a single one and becomes 0x101; 0x03 has two and becomes 0x203.
unsigned withParity(unsigned v)
{
    const unsigned b8 = static_cast<unsigned>(parity8(v & 0xFF));
    return (v & 0xFF) | (b8 << 8) | ((1 - b8) << 9);
}

void appendBits(std::string& bits, unsigned value, int width)
{
    // Highest bit first, the order in which the fields follow each other on the wire.
    for (int b = width - 1; b >= 0; --b) {
        bits += ((value >> b) & 1) ? '1' : '0';
    }
}

unsigned takeBits(const std::string& bits, std::size_t& at, int width)
{
    unsigned v = 0;
    for (int i = 0; i < width; ++i) {
        // Moves the caller's position on, so successive calls read successive fields. at() throws
        // past the end, so a truncated unit ends the test instead of reading stray memory.
        v = (v << 1) | (bits.at(at++) == '1' ? 1u : 0u);
    }
    return v;
}

// Holds plain 8-bit values without parity bits; the encoder adds them and the decoder strips them.
// The data count is not stored, as it is the size of words.
struct RefPacket {
    unsigned c, line, offset, s, stream, did, sdid;
    std::vector<unsigned> words;
};

// Builds the unit as a string of '0' and '1' so that it shares no packing code with the library.
// Agreement between the two then means something.
Bytes referenceEncode(const std::vector<RefPacket>& packets)
{
    std::string bits;
    for (const RefPacket& p : packets) {
        // The five header fields take 1 + 11 + 12 + 1 + 7 = 32 bits, so the 10-bit words begin on
        // a word boundary.
        appendBits(bits, p.c, 1);
        appendBits(bits, p.line, 11);
        appendBits(bits, p.offset, 12);
        appendBits(bits, p.s, 1);
        appendBits(bits, p.stream, 7);
        unsigned sum = 0;
        // withParity() keeps only eight bits, so the count is right for up to 255 user words.
        std::vector<unsigned> ten = {withParity(p.did), withParity(p.sdid),
                                     withParity(static_cast<unsigned>(p.words.size()))};
        for (unsigned w : p.words) {
            ten.push_back(withParity(w));
        }
        for (unsigned w : ten) {
            appendBits(bits, w, 10);
            // The checksum adds the low nine bits of each word, parity bit 8 included, and keeps
            // nine bits of the sum.
            sum = (sum + (w & 0x1FF)) % 512;
        }
        // Bit 9 of the checksum word is the inverse of bit 8, not a parity bit: a sum of 0x048 is
        // written as 0x248.
        appendBits(bits, sum | (((sum >> 8) & 1) ? 0u : 0x200u), 10);
        // Each packet is filled up to a 32-bit boundary, so the next header starts aligned. A
        // packet without user words has 72 bits and grows to 96.
        while (bits.size() % 32 != 0) {
            bits += '0';
        }
    }
    Bytes out(bits.size() / 8);
    for (std::size_t i = 0; i < bits.size(); ++i) {
        if (bits[i] == '1') {
            // Bit 0 of the string becomes the highest bit of byte 0.
            out[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
        }
    }
    return out;
}

// Reads back count packets; the unit itself does not say how many it holds. Parity bits are
// dropped unchecked, while checksumsOk turns false if any packet's sum differs.
std::vector<RefPacket> referenceDecode(const Bytes& unit, unsigned count, bool* checksumsOk)
{
    std::string bits;
    for (std::uint8_t b : unit) {
        appendBits(bits, b, 8);
    }
    std::vector<RefPacket> out;
    std::size_t at = 0;
    *checksumsOk = true;
    for (unsigned k = 0; k < count; ++k) {
        RefPacket p;
        p.c = takeBits(bits, at, 1);
        p.line = takeBits(bits, at, 11);
        p.offset = takeBits(bits, at, 12);
        p.s = takeBits(bits, at, 1);
        p.stream = takeBits(bits, at, 7);
        const unsigned did = takeBits(bits, at, 10), sdid = takeBits(bits, at, 10), dc = takeBits(bits, at, 10);
        unsigned sum = (did & 0x1FF) + (sdid & 0x1FF) + (dc & 0x1FF);
        p.did = did & 0xFF;
        p.sdid = sdid & 0xFF;
        // The count word carries parity in bits 8 and 9, so only its low eight bits say how many
        // words follow.
        for (unsigned i = 0; i < (dc & 0xFF); ++i) {
            const unsigned w = takeBits(bits, at, 10);
            sum += w & 0x1FF;
            p.words.push_back(w & 0xFF);
        }
        const unsigned check = takeBits(bits, at, 10);
        *checksumsOk = *checksumsOk && (check & 0x1FF) == sum % 512;
        // Skips the padding by rounding up to the next multiple of 32: position 72 becomes 96, and
        // 96 stays 96.
        at = (at + 31) / 32 * 32;
        out.push_back(p);
    }
    return out;
}

// Hands over the plain values without parity bits, since adding parity and checksum is the
// library's part under test.
qvn_anc_data_packet_format_t recordOf(const RefPacket& p)
{
    qvn_anc_data_packet_format_t r{};
    r.C = static_cast<std::uint8_t>(p.c);
    r.Line_Number = static_cast<std::uint16_t>(p.line);
    r.Horizontal_Offset = static_cast<std::uint16_t>(p.offset);
    r.S = static_cast<std::uint8_t>(p.s);
    r.StreamNum = static_cast<std::uint8_t>(p.stream);
    r.DID = static_cast<std::uint16_t>(p.did);
    r.SDID = static_cast<std::uint16_t>(p.sdid);
    r.Data_Count = static_cast<std::uint16_t>(p.words.size());
    for (std::size_t i = 0; i < p.words.size(); ++i) {
        r.User_Data_Words[i] = static_cast<std::uint16_t>(p.words[i]);
    }
    return r;
}

std::vector<RefPacket> randomPackets(std::mt19937& rng, unsigned count, unsigned maxWords)
{
    std::vector<RefPacket> out;
    for (unsigned k = 0; k < count; ++k) {
        // The masks are the field widths, so each random value fits its field and survives the
        // round trip unchanged.
        auto next = [&](unsigned mask) { return static_cast<unsigned>(rng()) & mask; };
        // Values in a braced list are evaluated from left to right, so a given seed yields the
        // same packets on each run.
        RefPacket p{next(1), next(0x7FF), next(0xFFF), next(1), next(0x7F), next(0xFF), next(0xFF), {}};
        const unsigned n = static_cast<unsigned>(rng()) % (maxWords + 1);
        for (unsigned i = 0; i < n; ++i) {
            p.words.push_back(next(0xFF));
        }
        out.push_back(p);
    }
    return out;
}

// A send set and a receive set of `units` units, released at the end.
struct Sets {
    qvn_media_anc_t tx{}, rx{};
    qvn_media_anc_size_t txSize{}, txCap{}, rxSize{}, rxCap{};
    qvn_media_anc_format_t* rxUnits = nullptr;

    // EXPECT is used because fatal assertions need a function returning void, which a constructor
    // is not.
    Sets(std::uint8_t units, std::uint8_t maxPackets, std::uint16_t capacity)
    {
        EXPECT_EQ(qvn_init_anc_tx_packet(&tx, &txSize, &txCap, units, capacity), QVN_SUCCESS);
        EXPECT_EQ(qvn_init_anc_rx_packet(&rx, &rxSize, &rxCap, &rxUnits, units, maxPackets, capacity, false),
                  QVN_SUCCESS);
    }
    ~Sets()
    {
        // The flag must match the one given at initialisation: false means that the payload
        // buffers belong to the set.
        EXPECT_EQ(qvn_deinit_anc_tx_packet(&tx, &txSize, &txCap), QVN_SUCCESS);
        EXPECT_EQ(qvn_deinit_anc_rx_packet(&rx, &rxSize, &rxCap, &rxUnits, false), QVN_SUCCESS);
    }
    // What the network would carry: the packed units into the receive set.
    void deliver()
    {
        // Copies only what a receiver would have: counts, field, sizes and bytes. The copy fits
        // because both sets were made with the same capacity.
        rxSize.count = txSize.count;
        for (unsigned i = 0; i < txSize.count; ++i) {
            rx.units[i].anc_count = tx.units[i].anc_count;
            rx.units[i].field = tx.units[i].field;
            rxSize.sizes[i] = txSize.sizes[i];
            // Each call overwrites the counts, sizes and packed bytes, so a test can damage the
            // receive set and call deliver() again to restore them.
            std::memcpy(rx.units[i].payload, tx.units[i].payload, txSize.sizes[i]);
        }
    }
};

// The units only point into records, so records must stay alive and unchanged in size until the
// call returns.
qvn_result_t pack(Sets& s, std::vector<std::vector<qvn_anc_data_packet_format_t>>& records, std::uint32_t field = 0)
{
    std::vector<qvn_media_anc_format_t> units;
    for (auto& r : records) {
        units.push_back({static_cast<std::uint8_t>(r.size()), field, r.data()});
    }
    return qvn_set_anc_tx_packet(&s.tx, &s.txSize, &s.txCap, static_cast<std::uint8_t>(units.size()), units.data());
}

TEST(AncPacket, PacketWithoutUserDataPacksToTwelveBytes)
{
    Sets s(1, 4, 440);
    std::vector<std::vector<qvn_anc_data_packet_format_t>> records = {{recordOf({1, 9, 0x123, 0, 5, 0x41, 0x07, {}})}};
    ASSERT_EQ(pack(s, records), QVN_SUCCESS);
    ASSERT_EQ(s.txSize.sizes[0], 12);
    // Header: C 1, line 9, offset 0x123, S 0, stream 5.
    // DID 0x41 (two ones: parity 0) -> 0x241, SDID 0x07 (three ones) -> 0x107,
    // Data_Count 0 -> 0x200; checksum 0x041 + 0x107 + 0 = 0x148 (bit 8 set, so
    // bit 9 clear), its top two bits ending the second word.
    const Bytes expected = {0x80, 0x91, 0x23, 0x05, 0x90, 0x50, 0x78, 0x01, 0x48, 0x00, 0x00, 0x00};
    EXPECT_EQ(Bytes(s.tx.units[0].payload, s.tx.units[0].payload + 12), expected);
}

TEST(AncPacket, SizesFollowTheDataCount)
{
    struct Case {
        unsigned words;
        std::uint16_t bytes;
    };
    // A packet takes 32 + 10 * (words + 4) bits, rounded up to 32. Three words give 102, so 128
    // bits or 16 bytes; 255 words give 2622, so 2624 bits or 328 bytes.
    for (const Case c : {Case{0, 12}, Case{3, 16}, Case{255, 328}}) {
        Sets s(1, 1, 440);
        RefPacket p{0, 0, 0, 0, 0, 1, 2, std::vector<unsigned>(c.words, 0x55)};
        std::vector<std::vector<qvn_anc_data_packet_format_t>> records = {{recordOf(p)}};
        ASSERT_EQ(pack(s, records), QVN_SUCCESS);
        EXPECT_EQ(s.txSize.sizes[0], c.bytes) << c.words << " words";
    }
}

// One packet of 255 words takes 328 bytes and fits in 440, but two take 656. The second unit is
// refused while the first keeps its packed size.
TEST(AncPacket, UnitsAboveTheirLimitAreRefusedAndEarlierUnitsStayPacked)
{
    Sets s(2, 2, 440);
    const RefPacket big{0, 0, 0, 0, 0, 1, 2, std::vector<unsigned>(255, 1)};
    std::vector<std::vector<qvn_anc_data_packet_format_t>> records = {{recordOf(big)},
                                                                        {recordOf(big), recordOf(big)}};
    EXPECT_EQ(pack(s, records), QVN_ERR_UNIT_TOO_LARGE);
    EXPECT_EQ(s.txSize.sizes[0], 328);

    // More units than the set holds.
    std::vector<std::vector<qvn_anc_data_packet_format_t>> three(3);
    // The three units are empty, so only their number, above the set's two, can cause the refusal.
    EXPECT_EQ(pack(s, three), QVN_ERR_UNIT_TOO_LARGE);
}

// A unit without packets is valid: it has no bytes, but its field value must still be carried
// over.
TEST(AncPacket, EmptyUnitHasSizeZero)
{
    Sets s(1, 1, 440);
    std::vector<std::vector<qvn_anc_data_packet_format_t>> records = {{}};
    ASSERT_EQ(pack(s, records, 7), QVN_SUCCESS);
    EXPECT_EQ(s.txSize.sizes[0], 0);
    EXPECT_EQ(s.tx.units[0].field, 7u);
}

TEST(AncPacket, OurPackingAgreesWithTheReferenceEncoderBothWays)
{
    // A fixed seed, so a failing round can be repeated.
    std::mt19937 rng(42);
    for (int round = 0; round < 50; ++round) {
        // One to four packets of at most 20 words: the largest takes 36 bytes, so a unit has at
        // most 144 and stays within the 440-byte capacity.
        const unsigned n = 1 + rng() % 4;
        const std::vector<RefPacket> packets = randomPackets(rng, n, 20);
        Sets s(1, 8, 440);
        std::vector<std::vector<qvn_anc_data_packet_format_t>> records(1);
        for (const auto& p : packets) {
            records[0].push_back(recordOf(p));
        }
        ASSERT_EQ(pack(s, records, 1), QVN_SUCCESS);
        const Bytes ours(s.tx.units[0].payload, s.tx.units[0].payload + s.txSize.sizes[0]);
        const Bytes reference = referenceEncode(packets);
        ASSERT_EQ(ours, reference) << "round " << round;

        // Reference-encoded units parse back into the same packets.
        s.deliver();
        // Replaces the delivered bytes by the reference's. The size copied by deliver() still
        // holds, because the two were just found equal.
        std::memcpy(s.rx.units[0].payload, reference.data(), reference.size());
        ASSERT_EQ(qvn_parse_anc_rx_packet(&s.rx, &s.rxSize, &s.rxCap, s.rxUnits), QVN_SUCCESS);
        ASSERT_EQ(s.rxUnits[0].anc_count, n);
        EXPECT_EQ(s.rxUnits[0].field, 1u);
        for (unsigned k = 0; k < n; ++k) {
            const qvn_anc_data_packet_format_t& r = s.rxUnits[0].packets[k];
            const RefPacket& p = packets[k];
            EXPECT_EQ(r.C, p.c);
            EXPECT_EQ(r.Line_Number, p.line);
            EXPECT_EQ(r.Horizontal_Offset, p.offset);
            EXPECT_EQ(r.S, p.s);
            EXPECT_EQ(r.StreamNum, p.stream);
            EXPECT_EQ(r.DID, p.did);
            EXPECT_EQ(r.SDID, p.sdid);
            // The parser returns the bare count without its parity bits. A mismatch stops here,
            // before the loop indexes by it.
            ASSERT_EQ(r.Data_Count, p.words.size());
            for (std::size_t i = 0; i < p.words.size(); ++i) {
                EXPECT_EQ(r.User_Data_Words[i], p.words[i]);
            }
        }
        // And the reference decoder reads what we packed.
        bool checksumsOk = false;
        const std::vector<RefPacket> decoded = referenceDecode(ours, n, &checksumsOk);
        EXPECT_TRUE(checksumsOk);
        for (unsigned k = 0; k < n; ++k) {
            EXPECT_EQ(decoded[k].words, packets[k].words);
            EXPECT_EQ(decoded[k].did, packets[k].did);
        }
    }
}

TEST(AncPacket, AFlippedUserWordBitFailsTheChecksum)
{
    const RefPacket p{0, 10, 20, 0, 1, 0x61, 0x01, {1, 2, 3, 4}};
    // Stops at bit 8 because the checksum covers only the low nine bits of a word; a flip of bit 9
    // would not change the sum.
    for (int bit = 0; bit < 9; ++bit) {
        Sets s(1, 1, 440);
        std::vector<std::vector<qvn_anc_data_packet_format_t>> records = {{recordOf(p)}};
        ASSERT_EQ(pack(s, records), QVN_SUCCESS);
        s.deliver();
        // User word 1 is 10-bit word 4 of the stream after the header: bits 40..49.
        const std::size_t at = 32 + 40 + (9 - bit);
        // For bit 0 the position is 81, which is byte 10 with mask 0x40.
        s.rx.units[0].payload[at / 8] ^= static_cast<std::uint8_t>(0x80 >> (at % 8));
        EXPECT_EQ(qvn_parse_anc_rx_packet(&s.rx, &s.rxSize, &s.rxCap, s.rxUnits), QVN_ERR_BAD_ARGUMENT) << bit;
    }
}

// Each packet has one user word and takes 12 bytes, so the unit is 24 bytes long. The received
// count and size are then set to values that don't match the two records or the bytes.
TEST(AncPacket, ReceivedCountsAndSizesAreBoundedByTheSet)
{
    Sets s(1, 2, 64);
    std::vector<std::vector<qvn_anc_data_packet_format_t>> records = {
        {recordOf({0, 1, 1, 0, 0, 1, 1, {7}}), recordOf({0, 2, 2, 0, 0, 2, 2, {8}})}};
    ASSERT_EQ(pack(s, records), QVN_SUCCESS);

    struct Case {
        const char* what;
        std::uint8_t ancCount;
        std::uint16_t size;
        std::uint8_t decoded;
    };
    const Case cases[] = {
        {"as sent", 2, 24, 2},
        {"more packets than records", 200, 24, 2},
        {"size cut inside the second packet", 2, 20, 1},
        {"size above the capacity", 9, 0xFFFF, 2},
        {"size below a header", 1, 5, 0},
    };
    for (const Case& c : cases) {
        // Restores the count and size that the previous case changed.
        s.deliver();
        s.rx.units[0].anc_count = c.ancCount;
        s.rxSize.sizes[0] = c.size;
        const qvn_result_t r = qvn_parse_anc_rx_packet(&s.rx, &s.rxSize, &s.rxCap, s.rxUnits);
        // Success needs every announced packet decoded. A size of 20 cuts the second packet after
        // 8 of its 12 bytes, so one is decoded and the result is an error.
        EXPECT_EQ(r, c.decoded == c.ancCount ? QVN_SUCCESS : QVN_ERR_BAD_ARGUMENT) << c.what;
        // Packets decoded before the error are still reported, so the count tells how many records
        // are valid.
        EXPECT_EQ(s.rxUnits[0].anc_count, c.decoded) << c.what;
    }
    // A unit count above the set's is cut to the set's.
    s.deliver();
    s.rxSize.count = 250;
    EXPECT_EQ(qvn_parse_anc_rx_packet(&s.rx, &s.rxSize, &s.rxCap, s.rxUnits), QVN_SUCCESS);
}

TEST(AncPacket, InitRefusesBadArguments)
{
    qvn_media_anc_t anc{};
    qvn_media_anc_size_t size{}, cap{};
    qvn_media_anc_format_t* units = nullptr;
    EXPECT_EQ(qvn_init_anc_tx_packet(&anc, &size, &cap, 0, 100), QVN_ERR_BAD_ARGUMENT);
    EXPECT_EQ(qvn_init_anc_tx_packet(nullptr, &size, &cap, 1, 100), QVN_ERR_BAD_ARGUMENT);
    // 441 is one byte above the largest unit capacity; it gets its own error, distinct from the
    // one for zero or null arguments.
    EXPECT_EQ(qvn_init_anc_tx_packet(&anc, &size, &cap, 1, 441), QVN_ERR_UNIT_TOO_LARGE);
    EXPECT_EQ(qvn_init_anc_rx_packet(&anc, &size, &cap, &units, 1, 0, 100, false), QVN_ERR_BAD_ARGUMENT);
    // Zero capacity is refused when the set makes its own buffers; with external buffers the same
    // value is accepted.
    EXPECT_EQ(qvn_init_anc_rx_packet(&anc, &size, &cap, &units, 1, 1, 0, false), QVN_ERR_BAD_ARGUMENT);
    EXPECT_EQ(qvn_init_anc_rx_packet(&anc, &size, &cap, &units, 1, 1, 441, false), QVN_ERR_UNIT_TOO_LARGE);
    EXPECT_EQ(qvn_set_anc_tx_packet(&anc, &size, &cap, 1, nullptr), QVN_ERR_BAD_ARGUMENT);
    EXPECT_EQ(qvn_parse_anc_rx_packet(&anc, &size, &cap, nullptr), QVN_ERR_BAD_ARGUMENT);
    // After all the refusals the set still holds no units, so nothing has to be released here.
    EXPECT_EQ(anc.units, nullptr);
}

TEST(AncPacket, ExternalBuffersAreTheCallers)
{
    qvn_media_anc_t anc{};
    qvn_media_anc_size_t size{}, cap{};
    qvn_media_anc_format_t* units = nullptr;
    // With the last argument true the set makes its units but no payload buffers, so their
    // pointers start out null for the caller to fill in.
    ASSERT_EQ(qvn_init_anc_rx_packet(&anc, &size, &cap, &units, 2, 1, 0, true), QVN_SUCCESS);
    EXPECT_EQ(anc.units[0].payload, nullptr);
    EXPECT_EQ(anc.units[1].payload, nullptr);
    std::uint8_t mine[16] = {};
    // The buffer lies on the stack, so a release that tried to free payloads would fail here.
    anc.units[0].payload = mine;
    ASSERT_EQ(qvn_deinit_anc_rx_packet(&anc, &size, &cap, &units, true), QVN_SUCCESS);
    EXPECT_EQ(anc.units, nullptr);
    EXPECT_EQ(units, nullptr);
}

TEST(AncPacket, UtilParseReadsEachHeaderInsideTheData)
{
    const std::vector<RefPacket> packets = {{1, 0x7FF, 0xABC, 1, 0x55, 0x41, 0x05, {1, 2, 3}},
                                            {0, 3, 4, 0, 2, 0x60, 0x60, {}}};
    // The packets take 16 and 12 bytes, so the second header is found only by following the first
    // one's data count and padding.
    const Bytes unit = referenceEncode(packets);
    util_parse_anc_t** list = nullptr;
    ASSERT_EQ(util_parse_anc(unit.data(), 2, static_cast<std::uint32_t>(unit.size()), &list), QVN_SUCCESS);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0]->C, 1);
    EXPECT_EQ(list[0]->Line_Number, 0x7FF);
    EXPECT_EQ(list[0]->Horizontal_Offset, 0xABC);
    EXPECT_EQ(list[0]->S, 1);
    EXPECT_EQ(list[0]->StreamNum, 0x55);
    EXPECT_EQ(list[0]->DID, 0x41);
    // Unlike the packet parser, this one leaves the parity bits in SDID and Data_Count: 5 comes
    // back as 0x205 and 3 as 0x203. DID compares equal to its bare value.
    EXPECT_EQ(list[0]->SDID, withParity(0x05));
    EXPECT_EQ(list[0]->Data_Count, withParity(3));
    // User words are not handed out, only the header fields.
    EXPECT_EQ(list[0]->User_Data_Words, nullptr);
    EXPECT_EQ(list[1]->Line_Number, 3);
    EXPECT_EQ(list[1]->DID, 0x60);
    // The list belongs to the caller and is released with the same count it was parsed with.
    util_free_anc(list, 2);

    // Headers that would lie past the data: nothing is made.
    list = reinterpret_cast<util_parse_anc_t**>(&list);
    EXPECT_EQ(util_parse_anc(unit.data(), 3, static_cast<std::uint32_t>(unit.size()), &list), QVN_ERR_BAD_ARGUMENT);
    EXPECT_EQ(list, nullptr);
    // The header and the DID, SDID and count words take 62 bits, so a packet needs at least 8
    // bytes to be read.
    EXPECT_EQ(util_parse_anc(unit.data(), 1, 7, &list), QVN_ERR_BAD_ARGUMENT);
    // Zero packets is not an error, even without data; the list simply stays null.
    EXPECT_EQ(util_parse_anc(unit.data(), 0, 0, &list), QVN_SUCCESS);
    EXPECT_EQ(list, nullptr);
}

}  // namespace
