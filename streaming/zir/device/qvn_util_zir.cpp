/*
 * Turns a stream's public configuration into the device's own records, then makes or reuses the
 * device and applies them. Both set functions run in the same order: check the arguments, build
 * the IP and media records, obtain the device, cast it to its direction, bind the node, apply the
 * IP record. Transmit also allocates buffers, between binding and the IP record. The caller owns
 * the device through the unique_ptr, and the direction pointer is a plain view of the same object,
 * so both are dropped together when a later step fails.
 */
#include "streaming/zir/device/qvn_util_zir.h"

#include <cstring>
#include <mutex>

#include "streaming/core/frame/qvn_exception.h"
#include "streaming/core/system/system_macOS.h"
#include "streaming/zir/device/media_device_zir.h"

namespace {

std::mutex g_system_mutex;
std::shared_ptr<qvn_system_if> g_system;

bool knownMediaType(qvn_media_type_t type)
{
    return type == QVN_MEDIA_VIDEO || type == QVN_MEDIA_AUDIO || type == QVN_MEDIA_ANC;
}

// The local addresses the device is chosen by: where the stream is sent
// from, or where it is received; 0 for a disabled interface.
void localAddresses(bool receive, const qvn_ip_conf_v1_t* ip, std::uint32_t out[2], std::uint32_t raw[2])
{
    for (int i = 0; i < 2; ++i) {
        raw[i] = receive ? ip->local_addr[i] : ip->src_addr[i];
        out[i] = ip->enabled[i] ? raw[i] : 0;
    }
}

std::uint16_t port(const qvn_ip_conf_v1_t* ip, int index)
{
    std::uint16_t v = 0;
    // Copied rather than read through a cast, so the field needs no alignment; the two bytes keep
    // the order they have in the public record.
    std::memcpy(&v, ip->ports + 2 * index, sizeof v);
    return v;
}

}  // namespace

qvn_ip_config qvn_util_zir_ip_record(bool receive, qvn_media_type_t media_type, const qvn_dev_conf_t* dev_conf,
                                     const qvn_ip_conf_v1_t* ip)
{
    qvn_ip_config c;
    c.enabled[0] = ip->enabled[0];
    c.enabled[1] = ip->enabled[1];
    c.dst_addr[0] = ip->dst_addr[0];
    c.dst_addr[1] = ip->dst_addr[1];
    // The public record's four port fields: destination primary and
    // secondary, then source primary and secondary.
    c.dst_port[0] = port(ip, 0);
    c.dst_port[1] = port(ip, 1);
    c.src_port[0] = port(ip, 2);
    c.src_port[1] = port(ip, 3);
    c.payload_type = 0;
    if (ip->enabled[0]) {
        c.payload_type = ip->payload_type[0];
    }
    // The record has room for one payload type only, so with both interfaces enabled the
    // secondary's wins: 96 and 97 give 97.
    if (ip->enabled[1]) {
        c.payload_type = ip->payload_type[1];
    }
    // Source addresses, playout delay and flags are filled for receive only; a transmit record
    // keeps what its construction gave them.
    if (receive) {
        c.src_addr[0] = ip->src_addr[0];
        c.src_addr[1] = ip->src_addr[1];
        if (media_type == QVN_MEDIA_ANC) {
            c.playout_delay_us = 0;
            c.flags = 1;
        } else {
            // Milliseconds to microseconds: a delay of 5 becomes 5000.
            c.playout_delay_us = ip->playout_delay_ms * 1000u;
            c.flags = dev_conf != nullptr ? dev_conf->device_flag : 0;
        }
    }
    return c;
}

qvn_media_config qvn_util_zir_media_record(bool receive, qvn_media_type_t media_type, std::uint32_t buffer_count,
                                           const qvn_dev_conf_t* dev_conf, const qvn_media_conf_t* media_conf)
{
    // Checked before anything is copied, so the last branch of each type selection below can only
    // mean QVN_MEDIA_ANC.
    if (!knownMediaType(media_type)) {
        qvn_throw(QVN_ERR_NOT_SUPPORTED, receive ? 260 : 256);
    }
    qvn_media_config c;
    c.media_type = static_cast<std::uint32_t>(media_type);
    switch (media_type) {
    case QVN_MEDIA_VIDEO:
        // The type alone decides how much is read, so media_conf must point to at least 32, 16 or
        // 4 bytes for video, audio and ANC. Null is refused by the set functions, not here.
        std::memcpy(c.params.raw, media_conf, 32);
        break;
    case QVN_MEDIA_AUDIO:
        std::memcpy(c.params.raw, media_conf, 16);
        break;
    default:
        std::memcpy(c.params.raw, media_conf, 4);
        break;
    }
    c.nonblocking = receive && media_type != QVN_MEDIA_ANC ? 1 : 0;
    if (media_type == QVN_MEDIA_VIDEO) {
        // No device configuration and a divide count of 0 both mean an undivided frame, stored as
        // divisor 1.
        const std::uint32_t divide = dev_conf != nullptr ? dev_conf->divide_count : 0;
        c.split.divisor = static_cast<std::int8_t>(divide == 0 ? 1 : divide);
    } else if (media_type == QVN_MEDIA_AUDIO) {
        c.split.chunk = static_cast<std::int16_t>(dev_conf != nullptr ? dev_conf->audio_block_time & 0xFFFF : 0);
    } else {
        c.split.chunk = 0;
    }
    // Receive carries its buffer count in the record; transmit leaves 0 here and hands the count
    // to alloc_device_buffers instead.
    c.depth = receive ? static_cast<std::int8_t>(buffer_count & 0xFF) : 0;
    return c;
}

std::shared_ptr<qvn_system_if> qvn_util_zir_system()
{
    // Held over both the test and the creation, so two streams configured at once cannot make two
    // systems. If construction throws, g_system stays null and the next call tries again.
    std::lock_guard<std::mutex> hold(g_system_mutex);
    if (!g_system) {
        g_system = std::make_shared<system_macOS>();
    }
    return g_system;
}

bool qvn_util_zir_device_detached(const qvn_media_device_if* device)
{
    // The cast gives null for a null device and for one of another class, so both count as not
    // detached.
    const auto* attached = dynamic_cast<const zir_attached_device*>(device);
    return attached != nullptr && attached->detached();
}

bool qvn_util_zir_device_stale(qvn_media_device_if* device)
{
    auto* attached = dynamic_cast<zir_attached_device*>(device);
    return attached != nullptr && (attached->detached() || attached->driver_lost());
}

namespace {

// Steps 4 to 6 of both directions: keep the caller's device when it serves
// the same local addresses and still has its card, else make a new one.
// True when it is new.
bool deviceFor(bool receive, const qvn_ip_conf_v1_t* ip, qvn_media_config* media,
               std::unique_ptr<qvn_media_device_if>& device)
{
    const std::shared_ptr<qvn_system_if> system = qvn_util_zir_system();
    std::uint32_t local[2] = {0, 0};
    std::uint32_t raw[2] = {0, 0};
    localAddresses(receive, ip, local, raw);
    if (device && (qvn_util_zir_device_stale(device.get()) || device->ipv4addr(0) != raw[0] ||
                   device->ipv4addr(1) != raw[1])) {
        // Destroyed before the replacement is created, so the old and new devices never exist side
        // by side.
        device.reset();
    }
    if (device) {
        return false;
    }
    device = receive ? system->create_media_device_rx(local[0], local[1], true, media)
                     : system->create_media_device_tx(local[0], local[1], true, media);
    if (!device) {
        qvn_throw(QVN_ERR_NO_MEMORY, receive ? 250 : 246);
    }
    return true;
}

}  // namespace

void qvn_util_zir_tx_set_ip_conf(qvn_media_type_t media_type, std::uint32_t buffer_count,
                                 const qvn_dev_conf_t* dev_conf, const qvn_media_conf_t* media_conf,
                                 const qvn_ip_conf_v1_t* ip_conf, std::unique_ptr<qvn_media_device_if>& device,
                                 qvn_media_device_if_tx*& tx_device, qvn_media_buffer_map& buffers)
{
    if (ip_conf == nullptr || (!ip_conf->enabled[0] && !ip_conf->enabled[1])) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 243);
    }
    if (media_conf == nullptr) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 243);
    }
    // Both records are built before the device is touched: an unknown media type throws here and
    // leaves the caller's existing device as it was.
    const qvn_ip_config ip = qvn_util_zir_ip_record(false, media_type, dev_conf, ip_conf);
    qvn_media_config media = qvn_util_zir_media_record(false, media_type, buffer_count, dev_conf, media_conf);
    const bool created = deviceFor(false, ip_conf, &media, device);
    tx_device = dynamic_cast<qvn_media_device_if_tx*>(device.get());
    if (tx_device == nullptr) {
        device.reset();
        qvn_throw(QVN_ERR_NO_MEMORY, 246);
    }
    tx_device->bind_node();
    // Buffers belong to a device's creation: a kept device already went through this, so
    // reconfiguring it must not allocate again. ANC never allocates here.
    if (created && media_type != QVN_MEDIA_ANC) {
        if (!tx_device->alloc_device_buffers(static_cast<std::int8_t>(buffer_count & 0xFF), buffers)) {
            tx_device = nullptr;
            device.reset();
            qvn_throw(QVN_ERR_NO_MEMORY, 241);
        }
    }
    if (!tx_device->ip_config(&ip)) {
        // The view is cleared first because reset destroys the object it points to. This also
        // drops a device kept from an earlier configuration, so the next call starts with a new
        // one.
        tx_device = nullptr;
        device.reset();
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 242);
    }
    tx_device->log_trace_on(false);
}

void qvn_util_zir_rx_set_ip_conf(qvn_media_type_t media_type, std::uint32_t buffer_count,
                                 const qvn_dev_conf_t* dev_conf, const qvn_media_conf_t* media_conf,
                                 const qvn_ip_conf_v1_t* ip_conf, std::unique_ptr<qvn_media_device_if>& device,
                                 qvn_media_device_if_rx*& rx_device)
{
    if (ip_conf == nullptr || (!ip_conf->enabled[0] && !ip_conf->enabled[1])) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 243);
    }
    if (media_conf == nullptr) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 243);
    }
    const qvn_ip_config ip = qvn_util_zir_ip_record(true, media_type, dev_conf, ip_conf);
    qvn_media_config media = qvn_util_zir_media_record(true, media_type, buffer_count, dev_conf, media_conf);
    // Whether the device is new does not matter here, since receive has no buffer allocation step
    // that must run only once.
    deviceFor(true, ip_conf, &media, device);
    rx_device = dynamic_cast<qvn_media_device_if_rx*>(device.get());
    if (rx_device == nullptr) {
        device.reset();
        qvn_throw(QVN_ERR_NO_MEMORY, 250);
    }
    rx_device->bind_node();
    if (!rx_device->ip_config(&ip)) {
        // As in transmit, view and owner go together, so no pointer to the destroyed device is
        // left behind.
        rx_device = nullptr;
        device.reset();
        qvn_throw(QVN_ERR_DEVICE_FAILED, 251);
    }
    rx_device->log_trace_on(false);
}
