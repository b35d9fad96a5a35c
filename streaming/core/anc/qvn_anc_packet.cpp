// ANC data packets: packing into and parsing out of RFC 8331 units.
//
// Received units come from the network: every count, size and offset read
// from them is bounded by the memory the unit set really holds before it is
// used.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "streaming/core/api/qvn_anc_api.h"
#include "streaming/core/api/qvn_api_layout.h"

namespace {

using Packet = qvn_anc_data_packet_format_t;

// The packet records of a receive unit carry their count in front, so that
// parsing never writes past what init made.
constexpr std::size_t kRecordsHeader = 16;

// Returns a pointer 16 bytes into the block, past the stored count, so only freeRecords may
// release it; a plain free would get the wrong address. The records start zeroed.
Packet* allocRecords(std::uint32_t n)
{
    auto* block = static_cast<std::uint8_t*>(std::calloc(1, kRecordsHeader + std::size_t{n} * sizeof(Packet)));
    if (block == nullptr) {
        return nullptr;
    }
    std::memcpy(block, &n, sizeof n);
    return reinterpret_cast<Packet*>(block + kRecordsHeader);
}

// Works only on pointers made by allocRecords, and not on null, because it reads the bytes in
// front of the records. The parser checks for null before calling it.
std::uint32_t recordCount(const Packet* records)
{
    std::uint32_t n = 0;
    std::memcpy(&n, reinterpret_cast<const std::uint8_t*>(records) - kRecordsHeader, sizeof n);
    return n;
}

void freeRecords(Packet* records)
{
    if (records != nullptr) {
        std::free(reinterpret_cast<std::uint8_t*>(records) - kRecordsHeader);
    }
}

// Builds the ten-bit word for an 8-bit value: bit 8 makes the number of ones in bits 0 to 8 even,
// and bit 9 is the inverse of bit 8. 0x61 has three ones and gives 0x161; 0x60 has two and gives
// 0x260. Higher input bits are dropped, so a received word can be passed in as it is.
std::uint32_t parityWord(std::uint32_t value)
{
    const std::uint32_t v = value & 0xFF;
    const std::uint32_t p = static_cast<std::uint32_t>(__builtin_popcount(v) & 1);
    return v | (p << 8) | ((p ^ 1) << 9);
}

// The 72 fixed bits are the 32-bit header plus four ten-bit words: DID, SDID, data count and
// checksum. The total is rounded up to whole 32-bit words: 3 user words make 102 bits, so 4 words
// or 16 bytes; 255 make 2622 bits, so 328 bytes.
std::uint32_t packetBytes(std::uint32_t dataCount)
{
    return 4 * ((72 + 10 * dataCount + 31) / 32);
}

// Appends 10-bit words most significant bit first to 32-bit big-endian words.
class BitWriter {
public:
    explicit BitWriter(std::uint8_t* out) : out_(out) {}
    // Only one bits are written, by OR, so the buffer must be zeroed beforehand. bit_ carries over
    // between calls and words may straddle bytes: the second word starts at bit 10, which is mask
    // 0x20 of byte 1.
    void put(std::uint32_t word10)
    {
        for (int b = 9; b >= 0; --b) {
            if ((word10 >> b) & 1) {
                out_[bit_ / 8] |= static_cast<std::uint8_t>(0x80 >> (bit_ % 8));
            }
            ++bit_;
        }
    }

private:
    std::uint8_t* out_;
    std::size_t bit_ = 0;
};

// Reads count bits, at most 32, starting at bit, with the most significant first. It has no bounds
// check, so callers must first prove that the range lies inside the data.
std::uint32_t readBits(const std::uint8_t* data, std::size_t bit, int count)
{
    std::uint32_t v = 0;
    for (int i = 0; i < count; ++i, ++bit) {
        v = (v << 1) | ((data[bit / 8] >> (7 - bit % 8)) & 1);
    }
    return v;
}

// Checks the set and its arrays, but not the payload pointer of each unit.
bool validSet(const qvn_media_anc_t* anc, const qvn_media_anc_size_t* size, const qvn_media_anc_size_t* capacity)
{
    return anc != nullptr && size != nullptr && capacity != nullptr && anc->units != nullptr &&
           size->sizes != nullptr && capacity->sizes != nullptr;
}

// Shared by both deinit calls and by the failure paths of both init calls. Payloads and records go
// before the arrays that point to them. External payloads belong to the caller, so only the
// pointer to them is cleared. Pointers and counts end up null and zero, so a repeated deinit finds
// nothing to free. count must not exceed the length of the arrays.
void freeSet(qvn_media_anc_t* anc, qvn_media_anc_size_t* size, qvn_media_anc_size_t* capacity,
             qvn_media_anc_format_t** units, std::uint32_t count, bool external)
{
    if (anc->units != nullptr) {
        for (std::uint32_t i = 0; i < count; ++i) {
            if (!external) {
                std::free(anc->units[i].payload);
            }
            anc->units[i].payload = nullptr;
        }
    }
    if (units != nullptr && *units != nullptr) {
        for (std::uint32_t i = 0; i < count; ++i) {
            freeRecords((*units)[i].packets);
        }
        std::free(*units);
        *units = nullptr;
    }
    std::free(anc->units);
    std::free(size->sizes);
    std::free(capacity->sizes);
    anc->units = nullptr;
    size->sizes = nullptr;
    capacity->sizes = nullptr;
    size->count = 0;
    capacity->count = 0;
}

// Packs one application packet at out (zeroed, packetBytes long).
void packPacket(const Packet& p, std::uint8_t* out)
{
    const std::uint32_t header = ((p.C & 1u) << 31) | ((p.Line_Number & 0x7FFu) << 20) |
                                 ((p.Horizontal_Offset & 0xFFFu) << 8) | ((p.S & 1u) << 7) | (p.StreamNum & 0x7Fu);
    out[0] = static_cast<std::uint8_t>(header >> 24);
    out[1] = static_cast<std::uint8_t>(header >> 16);
    out[2] = static_cast<std::uint8_t>(header >> 8);
    out[3] = static_cast<std::uint8_t>(header);
    BitWriter w(out + 4);
    std::uint32_t sum = 0;
    auto put = [&](std::uint32_t value) {
        const std::uint32_t word = parityWord(value);
        // The checksum covers the low nine bits of each word, so the even parity bit counts and
        // its inverse does not.
        sum += word & 0x1FF;
        w.put(word);
    };
    put(p.DID);
    put(p.SDID);
    put(p.Data_Count);
    for (std::uint32_t k = 0; k < p.Data_Count; ++k) {
        put(p.User_Data_Words[k]);
    }
    sum &= 0x1FF;
    // The sum is kept to nine bits and bit 9 is set to the inverse of bit 8. DID 0x61, SDID 0x02
    // and no user words add 0x161, 0x102 and 0, which is 0x263; that is cut to 0x063, and since
    // bit 8 is clear, bit 9 is set and 0x263 is written.
    w.put(sum | ((~sum >> 8 & 1) << 9));
}

}  // namespace

extern "C" {

qvn_result_t qvn_init_anc_tx_packet(qvn_media_anc_t* anc, qvn_media_anc_size_t* size,
                                    qvn_media_anc_size_t* capacity, uint8_t count, uint16_t unit_capacity)
{
    if (anc == nullptr || size == nullptr || capacity == nullptr || count == 0) {
        return QVN_ERR_BAD_ARGUMENT;
    }
    if (unit_capacity > QVN_ANC_UNIT_MAX_BYTES) {
        return QVN_ERR_UNIT_TOO_LARGE;
    }
    // Earlier pointers are overwritten without being freed, so the set must not still own memory
    // from a previous init.
    anc->units = static_cast<qvn_media_anc_unit_t*>(std::calloc(count, sizeof(qvn_media_anc_unit_t)));
    size->sizes = static_cast<std::uint16_t*>(std::calloc(count, sizeof(std::uint16_t)));
    capacity->sizes = static_cast<std::uint16_t*>(std::calloc(count, sizeof(std::uint16_t)));
    if (anc->units == nullptr || size->sizes == nullptr || capacity->sizes == nullptr) {
        // No payload exists yet, so a count of 0 frees just the arrays that were obtained.
        freeSet(anc, size, capacity, nullptr, 0, false);
        return QVN_ERR_NO_MEMORY;
    }
    size->count = 0;
    capacity->count = count;
    for (std::uint32_t i = 0; i < count; ++i) {
        // calloc may return null for zero bytes, which would look like a failed allocation, so a
        // capacity of 0 still gets one byte. The recorded capacity stays 0.
        anc->units[i].payload = static_cast<std::uint8_t*>(std::calloc(unit_capacity == 0 ? 1 : unit_capacity, 1));
        if (anc->units[i].payload == nullptr) {
            // The full count is fine here because calloc left the payloads not yet reached null,
            // and free ignores null.
            freeSet(anc, size, capacity, nullptr, count, false);
            return QVN_ERR_NO_MEMORY;
        }
        capacity->sizes[i] = unit_capacity;
    }
    return QVN_SUCCESS;
}

qvn_result_t qvn_set_anc_tx_packet(qvn_media_anc_t* anc, qvn_media_anc_size_t* size,
                                   qvn_media_anc_size_t* capacity, uint8_t count, const qvn_media_anc_format_t* units)
{
    if (units == nullptr || count == 0 || !validSet(anc, size, capacity)) {
        return QVN_ERR_BAD_ARGUMENT;
    }
    if (capacity->count < count) {
        return QVN_ERR_UNIT_TOO_LARGE;
    }
    size->count = count;
    for (std::uint32_t i = 0; i < count; ++i) {
        const qvn_media_anc_format_t& unit = units[i];
        qvn_media_anc_unit_t& entry = anc->units[i];
        entry.anc_count = unit.anc_count;
        entry.field = unit.field;
        // A unit without packets is sent with size 0, and its packets pointer is not looked at, so
        // it may be null.
        if (unit.anc_count == 0) {
            size->sizes[i] = 0;
            continue;
        }
        if (unit.packets == nullptr) {
            return QVN_ERR_BAD_ARGUMENT;
        }
        std::uint32_t bytes = 0;
        for (std::uint32_t k = 0; k < unit.anc_count; ++k) {
            if (unit.packets[k].Data_Count > 255) {
                // More user words than the record holds.
                return QVN_ERR_BAD_ARGUMENT;
            }
            bytes += packetBytes(unit.packets[k].Data_Count);
        }
        // The total is added up in 32 bits and checked before it is narrowed to the 16-bit size,
        // so a large unit is refused rather than wrapped to a small number.
        if (bytes > QVN_ANC_UNIT_MAX_BYTES || bytes > capacity->sizes[i]) {
            return QVN_ERR_UNIT_TOO_LARGE;
        }
        size->sizes[i] = static_cast<std::uint16_t>(bytes);
        // The payload may hold bits of an earlier unit, and packPacket only ORs into its data
        // words.
        std::memset(entry.payload, 0, bytes);
        std::uint8_t* out = entry.payload;
        for (std::uint32_t k = 0; k < unit.anc_count; ++k) {
            packPacket(unit.packets[k], out);
            out += packetBytes(unit.packets[k].Data_Count);
        }
    }
    return QVN_SUCCESS;
}

qvn_result_t qvn_deinit_anc_tx_packet(qvn_media_anc_t* anc, qvn_media_anc_size_t* size,
                                      qvn_media_anc_size_t* capacity)
{
    if (anc == nullptr || size == nullptr || capacity == nullptr) {
        return QVN_ERR_BAD_ARGUMENT;
    }
    freeSet(anc, size, capacity, nullptr, capacity->count, false);
    return QVN_SUCCESS;
}

qvn_result_t qvn_init_anc_rx_packet(qvn_media_anc_t* anc, qvn_media_anc_size_t* size,
                                    qvn_media_anc_size_t* capacity, qvn_media_anc_format_t** units, uint8_t count,
                                    uint8_t max_packets, uint16_t unit_capacity, bool external_buffers)
{
    // A unit capacity of 0 is allowed only with external buffers. Pass the same external_buffers
    // value to the deinit call, since it decides whether payloads are freed.
    if (anc == nullptr || size == nullptr || capacity == nullptr || units == nullptr || count == 0 ||
        max_packets == 0 || (unit_capacity == 0 && !external_buffers)) {
        return QVN_ERR_BAD_ARGUMENT;
    }
    if (unit_capacity > QVN_ANC_UNIT_MAX_BYTES) {
        return QVN_ERR_UNIT_TOO_LARGE;
    }
    *units = nullptr;
    anc->units = static_cast<qvn_media_anc_unit_t*>(std::calloc(count, sizeof(qvn_media_anc_unit_t)));
    size->sizes = static_cast<std::uint16_t*>(std::calloc(count, sizeof(std::uint16_t)));
    capacity->sizes = static_cast<std::uint16_t*>(std::calloc(count, sizeof(std::uint16_t)));
    *units = static_cast<qvn_media_anc_format_t*>(std::calloc(count, sizeof(qvn_media_anc_format_t)));
    if (anc->units == nullptr || size->sizes == nullptr || capacity->sizes == nullptr || *units == nullptr) {
        freeSet(anc, size, capacity, units, 0, external_buffers);
        return QVN_ERR_NO_MEMORY;
    }
    size->count = 0;
    capacity->count = count;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!external_buffers) {
            anc->units[i].payload = static_cast<std::uint8_t*>(std::calloc(unit_capacity, 1));
        }
        (*units)[i].packets = allocRecords(max_packets);
        if ((!external_buffers && anc->units[i].payload == nullptr) || (*units)[i].packets == nullptr) {
            // Units not reached yet have null payloads and records, which the cleanup accepts.
            freeSet(anc, size, capacity, units, count, external_buffers);
            return QVN_ERR_NO_MEMORY;
        }
        capacity->sizes[i] = unit_capacity;
    }
    return QVN_SUCCESS;
}

// Parses each received unit into the matching entry of units. An error is remembered in result but
// does not stop the other units, and packets parsed before it stay available through anc_count.
// The records must come from qvn_init_anc_rx_packet, whose stored count limits how many are
// written.
qvn_result_t qvn_parse_anc_rx_packet(qvn_media_anc_t* anc, qvn_media_anc_size_t* size,
                                     qvn_media_anc_size_t* capacity, qvn_media_anc_format_t* units)
{
    if (units == nullptr || !validSet(anc, size, capacity)) {
        return QVN_ERR_BAD_ARGUMENT;
    }
    qvn_result_t result = QVN_SUCCESS;
    const std::uint32_t count = size->count < capacity->count ? size->count : capacity->count;
    for (std::uint32_t i = 0; i < count; ++i) {
        const qvn_media_anc_unit_t& entry = anc->units[i];
        qvn_media_anc_format_t& unit = units[i];
        unit.field = entry.field;
        unit.anc_count = 0;
        if (entry.anc_count == 0) {
            continue;
        }
        // What was received is bounded by what the unit can hold.
        std::uint32_t bytes = size->sizes[i];
        // An oversized unit is cut to its capacity and reported, yet the packets that fit are
        // still parsed. A capacity of 0 skips this limit, leaving the received size as the bound.
        if (capacity->sizes[i] != 0 && bytes > capacity->sizes[i]) {
            bytes = capacity->sizes[i];
            result = QVN_ERR_BAD_ARGUMENT;
        }
        if (entry.payload == nullptr || unit.packets == nullptr) {
            result = QVN_ERR_BAD_ARGUMENT;
            continue;
        }
        const std::uint32_t records = recordCount(unit.packets);
        std::uint32_t offset = 0;
        for (std::uint32_t k = 0; k < entry.anc_count; ++k) {
            // Eight bytes cover the header and the first 32 data bits, enough to reach the data
            // count. The subtraction cannot wrap, because offset grows only by lengths already
            // checked against what remains.
            if (k >= records || bytes - offset < 8) {
                result = QVN_ERR_BAD_ARGUMENT;
                break;
            }
            const std::uint8_t* p = entry.payload + offset;
            // The count word occupies bits 20 to 29 after the header; starting at 22 skips its two
            // parity bits, so the result is at most 255.
            const std::uint32_t dataCount = readBits(p + 4, 22, 8);
            const std::uint32_t length = packetBytes(dataCount);
            // The whole packet, padding included, must fit before the user words and checksum are
            // read.
            if (length > bytes - offset) {
                result = QVN_ERR_BAD_ARGUMENT;
                break;
            }
            Packet& out = unit.packets[k];
            out.C = static_cast<std::uint8_t>(p[0] >> 7);
            out.Line_Number = static_cast<std::uint16_t>(readBits(p, 1, 11));
            out.Horizontal_Offset = static_cast<std::uint16_t>(readBits(p, 12, 12));
            out.S = static_cast<std::uint8_t>(p[3] >> 7);
            out.StreamNum = static_cast<std::uint8_t>(p[3] & 0x7F);
            // The checksum is recomputed from the 8-bit values with their
            // parity; a received parity bit that does not match its value
            // fails the packet too (the checksum alone cannot see it).
            bool parityOk = true;
            auto word = [&](std::size_t bit) {
                const std::uint32_t w = readBits(p + 4, bit, 10);
                // Compares the received bit 8 with the one computed from the low eight bits: 0x061
                // should be 0x161, so it fails. Bit 9 is masked out and not compared.
                parityOk = parityOk && ((w ^ parityWord(w)) & 0x100) == 0;
                return static_cast<std::uint16_t>(w & 0xFF);
            };
            out.DID = word(0);
            out.SDID = word(10);
            out.Data_Count = word(20);
            std::uint32_t sum = (parityWord(out.DID) & 0x1FF) + (parityWord(out.SDID) & 0x1FF) +
                                (parityWord(dataCount) & 0x1FF);
            for (std::uint32_t w = 0; w < dataCount; ++w) {
                out.User_Data_Words[w] = word(30 + 10 * w);
                sum += parityWord(out.User_Data_Words[w]) & 0x1FF;
            }
            // The extra 1 skips bit 9 of the checksum word, leaving the nine bits that the sum is
            // compared with.
            out.Checksum_Word = static_cast<std::uint16_t>(readBits(p + 4, 30 + 10 * dataCount + 1, 9));
            if ((sum & 0x1FF) != out.Checksum_Word || !parityOk) {
                result = QVN_ERR_BAD_ARGUMENT;
            }
            // A packet with a wrong checksum or parity is still stored and counted; only the
            // result shows it. Its length did fit, so parsing goes on with the next packet.
            unit.anc_count = static_cast<std::uint8_t>(k + 1);
            offset += length;
        }
    }
    return result;
}

qvn_result_t qvn_deinit_anc_rx_packet(qvn_media_anc_t* anc, qvn_media_anc_size_t* size,
                                      qvn_media_anc_size_t* capacity, qvn_media_anc_format_t** units,
                                      bool external_buffers)
{
    if (anc == nullptr || size == nullptr || capacity == nullptr || units == nullptr) {
        return QVN_ERR_BAD_ARGUMENT;
    }
    freeSet(anc, size, capacity, units, capacity->count, external_buffers);
    return QVN_SUCCESS;
}

// Lists the headers of count packets laid end to end, without checking parity or checksum and
// without copying user words. Each entry is its own allocation, and the caller releases the list
// with util_free_anc. A count of 0 succeeds with a null list.
qvn_result_t util_parse_anc(const uint8_t* data, uint8_t count, uint32_t size, util_parse_anc_t*** list)
{
    if (list == nullptr) {
        return QVN_ERR_BAD_ARGUMENT;
    }
    *list = nullptr;
    if (count == 0) {
        return QVN_SUCCESS;
    }
    if (data == nullptr) {
        return QVN_ERR_BAD_ARGUMENT;
    }
    // Every header must lie inside the data before anything is allocated.
    std::uint32_t offset = 0;
    for (std::uint32_t k = 0; k < count; ++k) {
        // size < 8 is tested first so that size - 8 cannot wrap. Only the first eight bytes of a
        // packet are required, as nothing beyond them is read.
        if (size < 8 || offset > size - 8) {
            return QVN_ERR_BAD_ARGUMENT;
        }
        // Joins the low two bits of byte 6 and the top six of byte 7 into the 8-bit data count.
        // The second pass steps by the same value, so it visits just the offsets checked here.
        offset += packetBytes(((data[offset + 6] << 6) & 0xC0) | ((data[offset + 7] >> 2) & 0x3F));
    }
    auto** entries = static_cast<util_parse_anc_t**>(std::calloc(count, sizeof(util_parse_anc_t*)));
    if (entries == nullptr) {
        return QVN_ERR_NO_MEMORY;
    }
    offset = 0;
    for (std::uint32_t k = 0; k < count; ++k) {
        auto* e = static_cast<util_parse_anc_t*>(std::calloc(1, sizeof(util_parse_anc_t)));
        if (e == nullptr) {
            util_free_anc(entries, static_cast<uint8_t>(k));
            return QVN_ERR_NO_MEMORY;
        }
        const std::uint8_t* b = data + offset;
        e->C = static_cast<std::uint8_t>(b[0] >> 7);
        e->Line_Number = static_cast<std::uint16_t>((b[0] & 0x7F) << 4 | b[1] >> 4);
        e->Horizontal_Offset = static_cast<std::uint16_t>((b[1] & 0x0F) << 8 | b[2]);
        e->S = static_cast<std::uint8_t>(b[3] >> 7);
        e->StreamNum = static_cast<std::uint8_t>(b[3] & 0x7F);
        e->DID = static_cast<std::uint8_t>(b[4] << 2 | b[5] >> 6);
        // SDID and Data_Count keep all ten bits, parity included, unlike the records filled by
        // qvn_parse_anc_rx_packet.
        e->SDID = static_cast<std::uint16_t>((b[5] & 0x3F) << 4 | b[6] >> 4);
        e->Data_Count = static_cast<std::uint16_t>((b[6] & 0x0F) << 6 | b[7] >> 2);
        e->User_Data_Words = nullptr;
        entries[k] = e;
        // The mask removes the parity bits: a count of 3 arrives as 0x203, and 3 user words
        // advance the offset by 16 bytes.
        offset += packetBytes(e->Data_Count & 0xFF);
    }
    *list = entries;
    return QVN_SUCCESS;
}

// count must be the one given to util_parse_anc, since the list does not store its length. The
// entries are freed before the array that holds their pointers.
void util_free_anc(util_parse_anc_t** list, uint8_t count)
{
    if (list == nullptr || count == 0) {
        return;
    }
    for (std::uint32_t k = 0; k < count; ++k) {
        std::free(list[k]);
    }
    std::free(list);
}

}  // extern "C"
