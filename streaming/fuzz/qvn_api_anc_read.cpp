// Received ancillary units reach the application through the stream-id
// layer's read: payload headers, packet counts and sizes come from the
// network and must never move more bytes than the caller's slots or packet
// records hold. A stream double hands the units in.
//
// Input: byte 0 switches (bit 0 format mode, bit 1 reads by pointer, bits
// 2-7 the caller's maximum count); then RTP payloads, each as a 16-bit
// big-endian length, a packet count byte, a field byte, a 16-bit size the
// stream reports (0: the real size), and the payload's bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "streaming/tests/capi_stream_double.h"

namespace {

capi_test::DoubleLibrary& library()
{
    static capi_test::DoubleLibrary lib;
    return lib;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) {
        return 0;
    }
    capi_test::DoubleLibrary& lib = library();
    const bool formatMode = (data[0] & 1) != 0;
    const bool byPointer = !formatMode && (data[0] & 2) != 0;
    const std::uint32_t maxCount = data[0] >> 2;
    capi_test::Unit unit;
    std::size_t at = 1;
    while (at + 6 <= size && unit.anc.size() < QVN_ANC_MAX_RTP_PACKETS) {
        capi_test::Unit::Anc a;
        const std::size_t length = (static_cast<std::size_t>(data[at]) << 8) | data[at + 1];
        a.count = data[at + 2];
        a.field = data[at + 3] & 3;
        a.claimedSize = (static_cast<std::uint32_t>(data[at + 4]) << 8) | data[at + 5];
        at += 6;
        const std::size_t take = length < size - at ? length : size - at;
        a.bytes.assign(data + at, data + at + take);
        at += take;
        unit.anc.push_back(std::move(a));
    }

    int id = -1;
    if (qvn_create(&id, QVN_IO_RECEIVE, QVN_MEDIA_ANC) != QVN_SUCCESS) {
        return 0;
    }
    qvn_sys_conf_t sys{};
    sys.read_by_pointer = byPointer ? 1 : 0;
    const qvn_media_format_t media{};
    const qvn_media_option_t options{{formatMode ? 1u : 0u, 0, 0}};
    if (qvn_set_media_conf(id, &sys, &media, &options) == QVN_SUCCESS && qvn_start(id) == QVN_SUCCESS &&
        qvn_enable_select(id, true) == QVN_SUCCESS) {
        lib.streamOf(static_cast<std::uint32_t>(id))->push(unit);
        const qvn_media_size_t max{{maxCount, 0}};
        qvn_media_size_t sizes{};
        qvn_read_select(id, &sizes, &max, 0, 0, nullptr);
        // Exactly as much room as the maximum allows, so that a write past
        // it is a write past memory.
        const std::uint32_t room = maxCount == 0 ? QVN_ANC_MAX_RTP_PACKETS : maxCount;
        std::vector<std::uint8_t> slots;
        std::vector<qvn_anc_data_packet_format_t> records;
        qvn_media_t into{{nullptr, nullptr}};
        if (formatMode) {
            records.resize(room);
            into.buffer[0] = records.data();
        } else if (!byPointer) {
            slots.resize(static_cast<std::size_t>(room) * QVN_ANC_SLOT_BYTES);
            into.buffer[0] = slots.data();
        }
        qvn_time_t time{};
        qvn_read_status_t status{};
        qvn_read(id, &time, &into, &sizes, &max, &status);
        qvn_stop(id);
    }
    qvn_delete(id);
    lib.forgetStreams();
    return 0;
}
