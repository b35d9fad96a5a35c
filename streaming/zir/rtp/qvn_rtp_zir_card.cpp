// The card's per-packet backends become the capsulations' default, bound to
// the plug-in's IP-configuration functions, when the library loads.

#include "streaming/zir/device/qvn_util_zir.h"
#include "streaming/zir/rtp/qvn_rtp_zir.h"

namespace {

std::unique_ptr<qvn_rcv_if> cardReceiver()
{
    return std::make_unique<qvn_rcv_zir>([](std::uint32_t count, const qvn_dev_conf_t* dev,
                                            const qvn_media_conf_t* media, const qvn_ip_conf_v1_t* ip,
                                            std::unique_ptr<qvn_media_device_if>& device,
                                            qvn_media_device_if_rx*& rx) {
        qvn_util_zir_rx_set_ip_conf(QVN_MEDIA_ANC, count, dev, media, ip, device, rx);
    });
}

std::unique_ptr<qvn_snd_if> cardSender()
{
    return std::make_unique<qvn_snd_zir>([](std::uint32_t count, const qvn_dev_conf_t* dev,
                                            const qvn_media_conf_t* media, const qvn_ip_conf_v1_t* ip,
                                            std::unique_ptr<qvn_media_device_if>& device,
                                            qvn_media_device_if_tx*& tx) {
        // An ancillary send device has no buffers to map.
        qvn_media_buffer_map unused;
        qvn_util_zir_tx_set_ip_conf(QVN_MEDIA_ANC, count, dev, media, ip, device, tx, unused);
    });
}

const bool kRegistered = [] {
    qvn_set_default_rtp_backends(cardReceiver, cardSender);
    return true;
}();

}  // namespace
