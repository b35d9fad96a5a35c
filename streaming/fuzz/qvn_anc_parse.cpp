// Received ANC units come from the network: the header decoder and the
// receive set's parser must take any bytes, any packet count and any unit
// size without reading or writing outside what they hold.
//
// Input: byte 0 packet count, byte 1 unit size low byte, byte 2 unit size
// high byte, byte 3 external-buffer switch, then the unit's bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "streaming/core/api/qvn_anc_api.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4) {
        return 0;
    }
    const std::uint8_t count = data[0];
    const std::uint16_t claimed = static_cast<std::uint16_t>(data[1] | (data[2] << 8));
    const bool external = (data[3] & 1) != 0;
    // An exact-size copy, so that a read past the unit is a read past memory.
    const std::vector<std::uint8_t> unit(data + 4, data + size);

    util_parse_anc_t** list = nullptr;
    if (util_parse_anc(unit.data(), count, static_cast<std::uint32_t>(unit.size()), &list) == QVN_SUCCESS) {
        util_free_anc(list, count);
    }

    qvn_media_anc_t anc{};
    qvn_media_anc_size_t sizes{}, capacity{};
    qvn_media_anc_format_t* units = nullptr;
    const std::uint16_t unitCapacity = static_cast<std::uint16_t>(unit.size() < 440 ? unit.size() : 440);
    if (unitCapacity == 0 || qvn_init_anc_rx_packet(&anc, &sizes, &capacity, &units, 1, 4, unitCapacity, external) !=
                                 QVN_SUCCESS) {
        return 0;
    }
    std::vector<std::uint8_t> externalBuffer;
    if (external) {
        externalBuffer.assign(unit.begin(), unit.begin() + unitCapacity);
        anc.units[0].payload = externalBuffer.data();
    } else {
        std::memcpy(anc.units[0].payload, unit.data(), unitCapacity);
    }
    anc.units[0].anc_count = count;
    sizes.count = data[3] >> 1;  // any unit count, also above the set's
    sizes.sizes[0] = claimed;
    qvn_parse_anc_rx_packet(&anc, &sizes, &capacity, units);
    qvn_deinit_anc_rx_packet(&anc, &sizes, &capacity, &units, external);
    return 0;
}
