// Fuzz target of the RTP de-packetiser: received packets of both legs, with
// the time between them, go through the receive capsulation and every unit
// it delivers is read back.
//
// Input: three bytes of set-up (bit 0 of the first: only the primary leg
// enabled; bit 1: unit times follow arrivals; the second: frame-rate index;
// the third: latency in ms), then records of one control byte (bit 0 the
// leg, bits 1-7 the ms that pass before the packet arrives), a 16-bit
// big-endian length and that many packet bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "streaming/core/frame/qvn_exception.h"
#include "streaming/core/rtp/qvn_decap.h"
#include "streaming/tests/support/rtp_test_backends.h"

namespace {

constexpr std::uint64_t kBase = 1700000000ull * 1000000000ull;

void readAll(qvn_fifo& fifo, std::uint64_t& sink)
{
    for (int guard = 0; guard < 64; ++guard) {
        try {
            fifo.read_start();
        } catch (const qvn_exception&) {
            return;
        }
        const auto* slot = reinterpret_cast<const anc_rx_slot*>(fifo.get_read_ptr());
        for (std::uint32_t k = 0; k < slot->count; ++k) {
            const std::uint8_t* p = slot->entries[k].payload;
            const std::uint32_t n = slot->lengths[k] + 6u;
            for (std::uint32_t i = 0; i < n; ++i) {
                sink += p[i];
            }
        }
        fifo.read_end();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3) {
        return 0;
    }
    auto net = std::make_shared<test::FeedNetwork>();
    qvn_fifo fifo(QVN_FIFO_WRITE_TO_READ);
    fifo.set_name("rx_anc_app");
    fifo.config_size(sizeof(anc_rx_slot));
    fifo.set_row_size(13);
    qvn_decap decap(false, [net] { return std::make_unique<test::FeedBackend>(net); });
    std::vector<std::uint8_t> cuda{0};
    qvn_dev_conf_t dev{};
    dev.device_flag = (data[0] & 2) != 0 ? 1 : 0;
    qvn_media_conf_t media{};
    media.anc.frame_rate = static_cast<qvn_frame_rate_t>(data[1] % 10);
    qvn_ip_conf_v1_t ip{};
    ip.enabled[0] = 1;
    ip.enabled[1] = (data[0] & 1) != 0 ? 0 : 1;
    ip.playout_delay_ms = data[2];
    std::uint64_t sink = 0;
    try {
        decap.set_sys_conf(&cuda, 0, QVN_MEDIA_ANC, QVN_MEMORY_HOST, &dev, 13, 32);
        decap.set_media_conf(&media);
        decap.set_rtp_fifo(&fifo);
        decap.set_ip_conf(&ip);
        decap.start();
        fifo.start();
        std::uint64_t now = kBase;
        std::size_t at = 3;
        while (at + 3 <= size) {
            const std::uint8_t control = data[at];
            const std::size_t length = static_cast<std::size_t>(data[at + 1] << 8 | data[at + 2]);
            at += 3;
            const std::size_t n = std::min(length, size - at);
            now += static_cast<std::uint64_t>(control >> 1) * 1000000;
            net->push(control & 1u, std::vector<std::uint8_t>(data + at, data + at + n));
            at += n;
            for (int i = 0; i < 8 && decap.play(now); ++i) {
            }
            decap.play(now);
            readAll(fifo, sink);
        }
        for (int step = 0; step < 20; ++step) {
            now += 5000000;
            decap.play(now);
            readAll(fifo, sink);
        }
        decap.stop();
        qvn_capsulation_status st;
        decap.get_status(st, true);
    } catch (const qvn_exception&) {
        // Refusals of the configuration are answers, not faults.
    }
    return sink == 1 ? 1 : 0;
}
