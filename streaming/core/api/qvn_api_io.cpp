// Select, read and write by stream id: the time limit in 20-ms slices, the
// older unit records, and ancillary data between the application's packet
// forms and the stream's units.

#include <algorithm>
#include <cstring>

#include "streaming/core/api/qvn_api_table.h"
#include "streaming/core/time/qvn_time.h"

namespace qvn::api {

namespace {

// The record has no member for its type, so the number is kept in the reserved0 bytes. Copying
// with memcpy avoids any demand on their alignment or declared type. ancWrite takes 0 as the start
// of a unit, 1 as a further packet of the same unit and 2 as a unit with no packets; ancRead marks
// its records the same way.
std::uint32_t typeOf(const qvn_anc_data_packet_format_t& record)
{
    std::uint32_t type = 0;
    std::memcpy(&type, record.reserved0, sizeof type);
    return type;
}

void setType(qvn_anc_data_packet_format_t& record, std::uint32_t type)
{
    std::memcpy(record.reserved0, &type, sizeof type);
}

// Reads a big-endian 16-bit value byte by byte, so neither the host's byte order nor the alignment
// of p matters. Bytes 0x01 0x2C give 300.
std::uint16_t be16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Writes the first six bytes of an ancillary payload header: length, packet count, then the two
// field bits at the top of byte 3, with the other bits cleared. Length 300, count 2 and field 3
// give 01 2C 02 C0 00 00. A length must fit 16 bits, as higher bits are cut off.
void putHeader(std::uint8_t* p, std::uint32_t length, std::uint8_t count, std::uint32_t field)
{
    p[0] = static_cast<std::uint8_t>(length >> 8);
    p[1] = static_cast<std::uint8_t>(length);
    p[2] = count;
    p[3] = static_cast<std::uint8_t>((field & 3u) << 6);
    p[4] = 0;
    p[5] = 0;
}

// Reads one ancillary unit from the stream into the id's work area and,
// in format mode, parses its packets. Runs under the id's mutex.
qvn_result_t readAhead(strm_table& e)
{
    AncWork& w = *e.anc;
    // Count and status are zeroed before the read, so values of the previous unit cannot be taken
    // for the new one.
    w.unitSize.count = 0;
    e.rx_status = {};
    qvn_result_t r = qvn_read_with_status(e.handle, &e.rx_rtp_timestamp, reinterpret_cast<qvn_media_v1_t*>(&w.unit),
                                          reinterpret_cast<qvn_media_size_v1_t*>(&w.unitSize),
                                          reinterpret_cast<const qvn_media_size_v1_t*>(&w.capacity), &e.rx_status);
    if (r != QVN_SUCCESS) {
        return r;
    }
    // A stream never reports more units or bytes than the limits it was
    // given; the bounds below hold even if one did.
    w.unitSize.count = static_cast<std::uint8_t>(std::min<std::uint32_t>(w.unitSize.count, kAncUnits));
    for (std::uint32_t k = 0; k < w.unitSize.count; ++k) {
        w.unitSizes[k] = static_cast<std::uint16_t>(std::min<std::uint32_t>(w.unitSizes[k], kAncSlot));
    }
    if (w.formatMode) {
        w.unitSize2.count = w.unitSize.count;
        for (std::uint32_t k = 0; k < w.unitSize.count; ++k) {
            std::uint8_t* payload = w.units[k].payload;
            const std::uint32_t size = w.unitSizes[k];
            // A payload too short for its header becomes a unit with no packets. pendingTotal then
            // counts it as one, and ancRead hands it on as a single record of type 2.
            if (size < kAncHeader) {
                w.units2[k] = qvn_media_anc_unit_t{0, 0, payload};
                w.unitSizes2[k] = 0;
                continue;
            }
            w.units2[k] = qvn_media_anc_unit_t{payload[2], static_cast<std::uint32_t>(payload[3] >> 6), payload + kAncHeader};
            // The packet count is checked before the parser runs. Returning here leaves
            // unit_pending false, so the next select or read fetches another unit instead of
            // offering this one again.
            if (payload[2] > kAncPerUnit) {
                return QVN_ERR_UNIT_TOO_LARGE;
            }
            // The parser reads no further than the bytes that arrived, whatever
            // the payload header claims.
            w.unitSizes2[k] = static_cast<std::uint16_t>(size - kAncHeader);
        }
        // The parser fills w.groups with one entry for each unit, and ancRead later pairs
        // groups[k] with units2[k].
        r = qvn_parse_anc_rx_packet(&w.unit2, &w.unitSize2, &w.packCapacity, w.groups);
        if (r != QVN_SUCCESS) {
            return r;
        }
    }
    // Set only once reading and parsing have both succeeded. From here the unit stays in the work
    // area until ancRead hands it over and clears the flag.
    e.unit_pending = true;
    return QVN_SUCCESS;
}

// The packet total a select reports for the pending unit.
std::uint32_t pendingTotal(const strm_table& e)
{
    const AncWork& w = *e.anc;
    if (!w.formatMode) {
        return w.unitSize.count;
    }
    // An empty unit counts as one because ancRead writes a marker record for it. Units with 3, 0
    // and 2 packets give 3 + 1 + 2 = 6, the number of records the application needs room for.
    std::uint32_t total = 0;
    for (std::uint32_t k = 0; k < w.unitSize2.count; ++k) {
        total += w.units2[k].anc_count == 0 ? 1 : w.units2[k].anc_count;
    }
    return total;
}

// Waits for a unit and reads it into the work area at once, because the number of packets is known
// only after parsing. While a unit is pending, a repeated select answers from the work area
// without waiting and leaves first untouched.
qvn_result_t ancReadSelect(strm_table& e, Lock& lock, qvn_media_size_t* sizes, const qvn_media_size_t* max,
                           int timeout_ms, bool* first)
{
    qvn_result_t r = QVN_SUCCESS;
    if (!e.unit_pending) {
        r = selectLoop(e, lock, timeout_ms, [&](const SelectView& v) {
            // The stream is asked without a limit; the caller's max is compared further down with
            // the packet total, which the stream does not count in format mode.
            std::array<std::uint16_t, kAncUnits> none{};
            qvn_media_anc_size_t ask{0, none.data()};
            return qvn_read_select_v1(v.handle, reinterpret_cast<qvn_media_size_v1_t*>(&ask), nullptr, first);
        });
        if (r != QVN_SUCCESS && !(e.usable() && e.unit_pending)) {
            return r;
        }
        if (r == QVN_SUCCESS) {
            // readAhead uses the work area without testing it, so it has to be checked here.
            if (!e.anc) {
                return QVN_ERR_BAD_ID;
            }
            r = readAhead(e);
            if (r != QVN_SUCCESS) {
                return r;
            }
        }
    }
    if (sizes != nullptr || max != nullptr) {
        const std::uint32_t total = pendingTotal(e);
        // The total is stored before the limit is tested, so a caller that gets the error also
        // learns the size it needs. With 6 records pending and a max of 4, sizes says 6 and the
        // unit stays pending for a larger buffer. A max of zero means no limit.
        if (sizes != nullptr) {
            sizes->size[0] = total;
        }
        if (max != nullptr && max->size[0] != 0 && max->size[0] < total) {
            r = QVN_ERR_BUFFER_TOO_SMALL;
        }
    }
    return r;
}

// Sends one ancillary unit in either of two forms. Outside format mode, sizes counts ready-made
// payload slots in the application's buffer; in format mode it counts packet records, which are
// grouped, packed and given headers here. The kAncUnits limit applies to both counts.
qvn_result_t ancWrite(strm_table& e, const qvn_time_t* time, const qvn_media_t* media, const qvn_media_size_t* sizes)
{
    const std::uint32_t count = sizes != nullptr ? sizes->size[0] : 0;
    if (count > kAncUnits) {
        return QVN_ERR_UNIT_TOO_LARGE;
    }
    if (e.handle == nullptr || !e.anc) {
        return qvn_write_v1(e.handle, nullptr, nullptr, nullptr);
    }
    // A count of zero is valid without any media and goes on as a unit with no payloads.
    if (count != 0 && (media == nullptr || media->buffer[0] == nullptr)) {
        return QVN_ERR_BAD_ARGUMENT;
    }
    const std::uint32_t rtp = time != nullptr ? time->rtp_timestamp : 0;
    // The send time comes from the RTP timestamp alone, converted at the 90 kHz clock; the
    // caller's ptp_time is not used for ancillary data. Without a time record both values derive
    // from timestamp 0.
    const qvn_time_info_t when{qvn_conv_rtptime_to_tai(rtp, 90000), rtp, 0};
    AncWork& w = *e.anc;
    if (!w.formatMode) {
        auto* base = count != 0 ? static_cast<std::uint8_t*>(media->buffer[0]) : nullptr;
        for (std::uint32_t k = 0; k < count; ++k) {
            std::uint8_t* slot = base + k * kAncSlot;
            const std::uint32_t length = be16(slot);
            // The payload and its header must lie inside the slot the
            // application filled.
            if (length > kAncSlot - kAncHeader) {
                return QVN_ERR_UNIT_TOO_LARGE;
            }
            // The unit points straight at the application's slot, header included, and nothing is
            // copied here. Its size is the length without the header, and it is forced to 0 when
            // the slot's packet count is 0.
            w.units[k] = qvn_media_anc_unit_t{slot[2], static_cast<std::uint32_t>(slot[3] >> 6), slot};
            w.unitSizes[k] = static_cast<std::uint16_t>(slot[2] != 0 ? length : 0);
        }
        w.unitSize.count = static_cast<std::uint8_t>(count);
        return qvn_write_v1(e.handle, &when, reinterpret_cast<const qvn_media_v1_t*>(&w.unit),
                            reinterpret_cast<const qvn_media_size_v1_t*>(&w.unitSize));
    }

    // Format mode: group the application's records into RTP packets.
    const auto* records = count != 0 ? static_cast<qvn_anc_data_packet_format_t*>(media->buffer[0]) : nullptr;
    const std::uint32_t field = time != nullptr ? time->field_info : 0;
    std::uint32_t groups = 0;
    bool afterEmpty = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t type = typeOf(records[i]);
        if (type > 2) {
            return QVN_ERR_BAD_ARGUMENT;
        }
        // The first record opens a group whatever its type, and so does a record of type 1 that
        // follows an empty unit, since an empty group cannot take packets. Types 0, 1, 1, 2, 1, 0
        // give four groups with 3, 0, 1 and 1 packets.
        const bool starts = i == 0 || type == 0 || type == 2 || afterEmpty;
        if (starts) {
            if (groups == kAncUnits) {
                return QVN_ERR_UNIT_TOO_LARGE;
            }
            // A group refers to the application's records in place. Its packets lie next to each
            // other in the array, so a further packet only raises anc_count. The cast is there
            // because the group's pointer is not const.
            w.sendGroups[groups] = qvn_media_anc_format_t{static_cast<std::uint8_t>(type == 2 ? 0 : 1), field,
                                                          type == 2 ? nullptr : const_cast<qvn_anc_data_packet_format_t*>(&records[i])};
            ++groups;
        } else {
            qvn_media_anc_format_t& g = w.sendGroups[groups - 1];
            if (g.anc_count == kAncPerUnit) {
                return QVN_ERR_UNIT_TOO_LARGE;
            }
            ++g.anc_count;
        }
        afterEmpty = type == 2;
    }
    // With no groups there is nothing to pack, and the write below goes out with a unit count of
    // 0.
    if (groups != 0) {
        const qvn_result_t r = qvn_set_anc_tx_packet(&w.packSet, &w.packSize, &w.packCapacity,
                                                     static_cast<std::uint8_t>(groups), w.sendGroups.data());
        if (r != QVN_SUCCESS) {
            return r;
        }
    }
    for (std::uint32_t k = 0; k < groups; ++k) {
        const std::uint32_t length = w.packSize.sizes[k];
        // Each packed payload is copied behind a fresh header into its own slot of buffers2. The
        // size recorded for the stream leaves the header out, as in the other mode, whereas sizes
        // on the receiving side include it.
        std::uint8_t* out = &w.buffers2[k * kAncSlot];
        putHeader(out, length, w.sendGroups[k].anc_count, field);
        std::memcpy(out + kAncHeader, w.packSet.units[k].payload, length);
        w.units2[k] = qvn_media_anc_unit_t{w.sendGroups[k].anc_count, field, out};
        w.unitSizes2[k] = static_cast<std::uint16_t>(length);
    }
    w.unitSize2.count = static_cast<std::uint8_t>(groups);
    return qvn_write_v1(e.handle, &when, reinterpret_cast<const qvn_media_v1_t*>(&w.unit2),
                        reinterpret_cast<const qvn_media_size_v1_t*>(&w.unitSize2));
}

// Hands over the unit a select has already read, or reads one itself when none is pending, so a
// read also works without a select before it.
qvn_result_t ancRead(strm_table& e, qvn_time_t* time, qvn_media_t* media, qvn_media_size_t* sizes,
                     const qvn_media_size_t* max, qvn_read_status_t* status)
{
    if (e.handle == nullptr || !e.anc) {
        return qvn_read_with_status(e.handle, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    if (media == nullptr || (!e.readsByPointer() && media->buffer[0] == nullptr)) {
        return QVN_ERR_BAD_ARGUMENT;
    }
    if (!e.unit_pending) {
        const qvn_result_t r = readAhead(e);
        if (r != QVN_SUCCESS) {
            return r;
        }
    }
    AncWork& w = *e.anc;
    // The limit counts records in format mode and payload slots otherwise. An absent or zero max
    // leaves it at kAncUnits, and a larger max cannot raise it.
    std::uint32_t limit = kAncUnits;
    if (max != nullptr && max->size[0] != 0) {
        limit = std::min<std::uint32_t>(limit, max->size[0]);
    }
    std::uint32_t written = 0;
    bool dropped = false;
    if (w.formatMode) {
        auto* out = static_cast<qvn_anc_data_packet_format_t*>(media->buffer[0]);
        for (std::uint32_t k = 0; k < w.unitSize2.count; ++k) {
            if (w.units2[k].anc_count == 0) {
                if (written < limit) {
                    // Only the type is written for an empty unit; the other members of the record
                    // keep what the application had there.
                    setType(out[written++], 2);
                } else {
                    dropped = true;
                }
                continue;
            }
            const qvn_media_anc_format_t& g = w.groups[k];
            for (std::uint32_t j = 0; j < g.anc_count; ++j) {
                if (written < limit) {
                    // The type must be set after the copy, which overwrites the whole record,
                    // reserved bytes included. Units with 2, 0 and 1 packets come out as types 0,
                    // 1, 2, 0, which ancWrite would group into the same three units.
                    out[written] = g.packets[j];
                    setType(out[written], j == 0 ? 0 : 1);
                    ++written;
                } else {
                    dropped = true;
                }
            }
        }
        if (time != nullptr) {
            time->ptp_time = 0;
            time->rtp_timestamp = e.rx_rtp_timestamp;
            time->anc_cleared = 0;
            time->field_info = w.unitSize2.count != 0 ? w.units2[0].field : 0;
        }
    } else {
        // In pointer mode the payloads go to a buffer kept with the id, whose address is given to
        // the application below. The next ancillary read writes to the same buffer, so the data
        // has to be used before then.
        std::uint8_t* slots = e.readsByPointer() ? w.pointerBuffer.data() : static_cast<std::uint8_t*>(media->buffer[0]);
        for (std::uint32_t k = 0; k < w.unitSize.count; ++k) {
            if (k >= limit) {
                dropped = true;
                break;
            }
            // One payload fills at most its 512-byte slot, and the header
            // handed on never claims more bytes than the slot carries.
            const std::uint32_t bytes = std::min<std::uint32_t>(w.unitSizes[k], kAncSlot);
            std::uint8_t* slot = slots + k * kAncSlot;
            std::memcpy(slot, w.units[k].payload, bytes);
            // A header that claims more than arrived is rewritten with the true length, keeping
            // its count and field. If it claims 400 bytes and 100 follow the header, it will say
            // 100.
            if (bytes >= kAncHeader && be16(slot) > bytes - kAncHeader) {
                putHeader(slot, bytes - kAncHeader, slot[2], static_cast<std::uint32_t>(slot[3] >> 6));
            }
            ++written;
        }
        if (e.readsByPointer()) {
            media->buffer[0] = w.pointerBuffer.data();
        }
        if (time != nullptr) {
            time->ptp_time = 0;
            time->rtp_timestamp = e.rx_rtp_timestamp;
            time->anc_cleared = 0;
            time->field_info = 0;
        }
    }
    if (sizes != nullptr) {
        sizes->size[0] = written;
    }
    if (status != nullptr) {
        *status = e.rx_status;
    }
    // The unit is used up even if some of it did not fit: the error tells of the loss, but the
    // rest is not offered again.
    e.unit_pending = false;
    return dropped ? QVN_ERR_BUFFER_TOO_SMALL : QVN_SUCCESS;
}

// Reads one video or audio unit. In pointer mode the application gets the stream's own buffers and
// must return them through qvn_free_read_ptr; otherwise the stream fills the buffers the
// application passed in.
qvn_result_t mediaRead(strm_table& e, qvn_time_t* time, qvn_media_t* media, qvn_media_size_t* sizes,
                       const qvn_media_size_t* max)
{
    if (media == nullptr) {
        return QVN_ERR_BAD_ARGUMENT;
    }
    const int n = e.bufferCount();
    qvn_media_v1_t units[2] = {};
    qvn_media_size_v1_t got[2] = {};
    std::uint32_t rtp = 0;
    qvn_read_status_t st{};
    qvn_result_t r;
    if (e.readsByPointer()) {
        r = qvn_get_read_ptr_with_status(e.handle, &rtp, units, got, &st);
        if (r != QVN_SUCCESS) {
            return r;
        }
        if (st.missing != 0) {
            // The application never receives these pointers when data is missing, so the slot has
            // to be given back here.
            qvn_free_read_ptr_v1(e.handle);
            return QVN_ERR_SLOT_NOT_FULL;
        }
        for (int i = 0; i < n; ++i) {
            media->buffer[i] = units[i].buffer;
        }
    } else {
        qvn_media_size_v1_t limit[2] = {};
        const qvn_media_size_v1_t* limitArg = nullptr;
        if (max != nullptr) {
            if (e.passThrough()) {
                // The buffer has to hold the largest unit the stream may carry.
                if (max->size[0] != 0 && max->size[0] < e.media.video.max_unit_size) {
                    return QVN_ERR_BUFFER_TOO_SMALL;
                }
            } else {
                limit[0].size = max->size[0];
                limit[1].size = max->size[1];
                limitArg = limit;
            }
        }
        for (int i = 0; i < n; ++i) {
            units[i].buffer = media->buffer[i];
        }
        r = qvn_read_with_status(e.handle, &rtp, units, got, limitArg, &st);
        if (r != QVN_SUCCESS) {
            return r;
        }
        // The application's buffers may already have been written at this point, but time and
        // sizes are left unset.
        if (st.missing != 0) {
            return QVN_ERR_SLOT_NOT_FULL;
        }
    }
    if (time != nullptr) {
        time->rtp_timestamp = rtp;
        if (e.media_type == QVN_MEDIA_VIDEO) {
            time->field_info = units[0].interlace;
        }
    }
    if (sizes != nullptr) {
        for (int i = 0; i < n; ++i) {
            sizes->size[i] = got[i].size;
        }
    }
    return QVN_SUCCESS;
}

}  // namespace

}  // namespace qvn::api

using namespace qvn::api;

extern "C" {

qvn_result_t qvn_write_select(int id, const qvn_media_size_t* sizes, int timeout_ms, bool* first)
{
    return withId(id, [&](strm_table& e, Lock& lock) -> qvn_result_t {
        const std::uint32_t firstSize = sizes != nullptr ? sizes->size[0] : 0;
        // Only the low byte counts, because that is all the 8-bit count in the request below can
        // carry.
        if (e.media_type == QVN_MEDIA_ANC && (firstSize & 0xFFu) > kAncUnits) {
            // The unit size record holds the sizes of 32 RTP packets.
            return QVN_ERR_UNIT_TOO_LARGE;
        }
        return selectLoop(e, lock, timeout_ms, [&](const SelectView& v) {
            if (v.mediaType == QVN_MEDIA_ANC) {
                std::array<std::uint16_t, kAncUnits> cleared{};
                qvn_media_anc_size_t ask{static_cast<std::uint8_t>(firstSize), cleared.data()};
                return qvn_write_select_v1(v.handle, reinterpret_cast<const qvn_media_size_v1_t*>(&ask), first);
            }
            qvn_media_size_v1_t ask{};
            if (v.passThrough) {
                // For a pass-through stream the size is only checked against the largest unit and
                // is not sent on; ask.size stays 0.
                if (firstSize > v.maxUnitSize) {
                    return QVN_ERR_UNIT_TOO_LARGE;
                }
            } else {
                ask.size = firstSize;
            }
            return qvn_write_select_v1(v.handle, &ask, first);
        });
    });
}

qvn_result_t qvn_write(int id, const qvn_time_t* time, const qvn_media_t* media, const qvn_media_size_t* sizes)
{
    return withId(id, [&](strm_table& e, Lock&) -> qvn_result_t {
        // Reads and writes are refused while nmos_state is nonzero; the two select calls make no
        // such test.
        if (e.nmos_state != 0) {
            return QVN_ERR_NMOS_PENDING;
        }
        if (e.media_type == QVN_MEDIA_ANC) {
            return ancWrite(e, time, media, sizes);
        }
        if (media == nullptr) {
            return QVN_ERR_BAD_ARGUMENT;
        }
        const int n = e.bufferCount();
        // Unlike ancillary writes, both times are passed on as the caller gave them, with 0 for
        // each when there is no time record.
        const qvn_time_info_t when{time != nullptr ? time->ptp_time : 0, time != nullptr ? time->rtp_timestamp : 0, 0};
        qvn_media_v1_t units[2] = {};
        qvn_media_size_v1_t given[2] = {};
        for (int i = 0; i < n; ++i) {
            units[i].buffer = media->buffer[i];
            // The condition covers the whole test before the question mark: field_info is used
            // only for a JPEG XS stream with a time record, and otherwise the value is 0.
            units[i].interlace = e.jpegxs && time != nullptr ? time->field_info : 0;
            given[i].size = sizes != nullptr ? sizes->size[i] : 0;
        }
        return qvn_write_v1(e.handle, &when, units, given);
    });
}

qvn_result_t qvn_read_select(int id, qvn_media_size_t* sizes, const qvn_media_size_t* max, int timeout_ms, uint32_t,
                             bool* first)
{
    return withId(id, [&](strm_table& e, Lock& lock) -> qvn_result_t {
        if (e.media_type == QVN_MEDIA_ANC) {
            return ancReadSelect(e, lock, sizes, max, timeout_ms, first);
        }
        const std::uint32_t maxFirst = max != nullptr ? max->size[0] : 0;
        const bool hasMax = max != nullptr;
        return selectLoop(e, lock, timeout_ms, [&](const SelectView& v) {
            qvn_media_size_v1_t limit{};
            const qvn_media_size_v1_t* limitArg = nullptr;
            // A reader by pointer supplies no buffer, so max has no meaning there and is ignored.
            if (hasMax && !v.readsByPointer) {
                if (v.passThrough) {
                    if (maxFirst != 0 && maxFirst < v.maxUnitSize) {
                        return QVN_ERR_BUFFER_TOO_SMALL;
                    }
                } else {
                    limit.size = maxFirst;
                    limitArg = &limit;
                }
            }
            qvn_media_size_v1_t got[2] = {};
            const qvn_result_t r = qvn_read_select_v1(v.handle, got, limitArg, first);
            // Sizes are stored whatever the result, starting from zeroed records. The second entry
            // is touched only when the stream has two buffers.
            if (sizes != nullptr) {
                sizes->size[0] = got[0].size;
                if (v.buffers == 2) {
                    sizes->size[1] = got[1].size;
                }
            }
            return r;
        });
    });
}

qvn_result_t qvn_read(int id, qvn_time_t* time, qvn_media_t* media, qvn_media_size_t* sizes,
                      const qvn_media_size_t* max, qvn_read_status_t* status)
{
    return withId(id, [&](strm_table& e, Lock&) -> qvn_result_t {
        if (e.nmos_state != 0) {
            return QVN_ERR_NMOS_PENDING;
        }
        if (e.media_type == QVN_MEDIA_ANC) {
            return ancRead(e, time, media, sizes, max, status);
        }
        return mediaRead(e, time, media, sizes, max);
    });
}

qvn_result_t qvn_free_read_ptr(int id)
{
    return withId(id, [&](strm_table& e, Lock&) -> qvn_result_t {
        // Only ids that read by pointer hold anything to give back; for the others the call is
        // refused.
        if (!e.readsByPointer()) {
            return QVN_ERR_WRONG_STATE;
        }
        if (e.media_type == QVN_MEDIA_ANC) {
            return QVN_SUCCESS;  // the buffer belongs to the id
        }
        return qvn_free_read_ptr_v1(e.handle);
    });
}

}  // extern "C"
