#include "streaming/zir/rtp/qvn_rtp_zir.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "streaming/core/frame/qvn_exception.h"
#include "streaming/zir/device/qvn_util_zir.h"

namespace {

constexpr std::uint32_t kHeader = 14;  // RTP header and extended sequence number
constexpr std::uint32_t kMaxLength = 512;

}  // namespace

// ---- receive ------------------------------------------------------------------------

qvn_rcv_zir::qvn_rcv_zir(qvn_rx_device_opener opener) : opener_(std::move(opener)) {}

qvn_rcv_zir::~qvn_rcv_zir()
{
    // The callback holds the shared state weakly: once it is released here,
    // a late callback drops its packet.
    shared_.reset();
    device_.reset();
}

void qvn_rcv_zir::set_sys_conf(qvn_media_type_t media_type, const qvn_dev_conf_t* dev_conf, std::uint16_t,
                               std::uint16_t, std::uint32_t alloc, bool)
{
    if (media_type != QVN_MEDIA_ANC) {
        qvn_throw(QVN_ERR_NOT_SUPPORTED, 269);
    }
    dev_conf_ = dev_conf;
    buffer_count_ = alloc;
}

std::int32_t qvn_rcv_zir::set_ip_conf(const qvn_ip_conf_v1_t* conf)
{
    ip_conf_ = conf;
    if (!opener_) {
        qvn_throw(QVN_ERR_NOT_SUPPORTED, 269);
    }
    device_conf_ = conf != nullptr ? *conf : qvn_ip_conf_v1_t{};
    // The card matches one payload type for both legs. Legs of different
    // types are let through whole and told apart by the de-packetiser, which
    // checks each leg against its own type.
    if (device_conf_.enabled[0] != 0 && device_conf_.enabled[1] != 0 &&
        (device_conf_.payload_type[0] & 0x7F) != (device_conf_.payload_type[1] & 0x7F)) {
        device_conf_.payload_type[0] = 0;
        device_conf_.payload_type[1] = 0;
    }
    opener_(buffer_count_, dev_conf_, media_conf_, &device_conf_, device_, rx_);
    return 0;
}

void qvn_rcv_zir::start()
{
    if (qvn_util_zir_device_stale(rx_) && opener_) {
        // Closed and opened again since the configuration, or the driver
        // host went away and may be back: a new device.
        opener_(buffer_count_, dev_conf_, media_conf_, &device_conf_, device_, rx_);
    }
    if (rx_ == nullptr || !rx_->start()) {
        qvn_throw(QVN_ERR_DEVICE_FAILED, 270);
    }
    {
        std::lock_guard lock(shared_->mutex);
        shared_->unregistered = false;
        for (int port = 0; port < 2; ++port) {
            shared_->held[port] = nullptr;
            shared_->running[port] = ip_conf_ != nullptr && ip_conf_->enabled[port] != 0;
        }
    }
    std::weak_ptr<Shared> weak = shared_;
    rx_->packet_callback = [weak](const std::uint8_t& port, const std::size_t& address) {
        const std::shared_ptr<Shared> s = weak.lock();
        if (!s || port > 1) {
            return true;  // taken and dropped
        }
        std::lock_guard lock(s->mutex);
        if (!s->running[port]) {
            return true;
        }
        if (s->held[port] != nullptr) {
            return false;  // offered again once the port is free
        }
        s->held[port] = reinterpret_cast<const std::uint8_t*>(address);
        s->cv.notify_one();
        return true;
    };
}

void qvn_rcv_zir::stop()
{
    if (rx_ != nullptr) {
        rx_->stop();
    }
    for (int port = 0; port < 2; ++port) {
        if (ip_conf_ != nullptr && ip_conf_->enabled[port] != 0) {
            std::lock_guard lock(shared_->mutex);
            shared_->running[port] = false;
            shared_->cv.notify_all();
        }
    }
}

bool qvn_rcv_zir::get_next_chunk(std::uint32_t port, qvn_rcv_comp& comp)
{
    if (port > 1) {
        return false;
    }
    std::lock_guard lock(shared_->mutex);
    const std::uint8_t* p = shared_->held[port];
    if (p == nullptr) {
        return false;
    }
    comp.hdr = const_cast<std::uint8_t*>(p);
    comp.payload = const_cast<std::uint8_t*>(p) + kHeader;
    comp.count = 1;
    return true;
}

std::uint32_t qvn_rcv_zir::get_payload_size(std::uint32_t port, std::uint32_t)
{
    if (port > 1) {
        return 0;
    }
    std::lock_guard lock(shared_->mutex);
    const std::uint8_t* p = shared_->held[port];
    if (p == nullptr) {
        return 0;
    }
    const std::uint32_t length = static_cast<std::uint32_t>(p[kHeader] << 8 | p[kHeader + 1]);
    shared_->held[port] = nullptr;
    shared_->cv.notify_all();
    return std::min(length, kMaxLength) + kHeader;
}

std::uint32_t qvn_rcv_zir::get_hdr_size(std::uint32_t, std::uint32_t)
{
    qvn_throw(QVN_ERR_UNEXPECTED, 271);
}

void qvn_rcv_zir::sleep_or_poll()
{
    std::unique_lock lock(shared_->mutex);
    Shared& s = *shared_;
    s.cv.wait_for(lock, std::chrono::nanoseconds(4000000),
                  [&] { return s.unregistered || s.held[0] != nullptr || s.held[1] != nullptr; });
}

void qvn_rcv_zir::player_unregister_cb()
{
    std::lock_guard lock(shared_->mutex);
    shared_->unregistered = true;
    shared_->cv.notify_all();
}

// ---- send ---------------------------------------------------------------------------

qvn_snd_zir::qvn_snd_zir(qvn_tx_device_opener opener) : opener_(std::move(opener)) {}

qvn_snd_zir::~qvn_snd_zir() = default;

void qvn_snd_zir::set_sys_conf(qvn_media_type_t media_type, const qvn_dev_conf_t* dev_conf, bool, std::uint32_t alloc,
                               std::uint32_t capacity, std::uint32_t, std::uint32_t, std::uint16_t payload_stride,
                               std::uint16_t, std::uint16_t hdr_size)
{
    if (media_type != QVN_MEDIA_ANC) {
        qvn_throw(QVN_ERR_NOT_SUPPORTED, 245);
    }
    dev_conf_ = dev_conf;
    buffer_count_ = alloc;
    hdr_size_ = hdr_size & 0xFFu;
    stride_ = payload_stride;
    capacity_ = capacity;
    headers_.assign(static_cast<std::size_t>(hdr_size_) * capacity_, 0);
    payloads_.assign(static_cast<std::size_t>(stride_) * capacity_, 0);
    lengths_.assign(capacity_, 0);
    chunk_count_ = 0;
}

void qvn_snd_zir::set_ip_conf(const qvn_ip_conf_v1_t* conf)
{
    ip_conf_ = conf;
    if (!opener_) {
        qvn_throw(QVN_ERR_NOT_SUPPORTED, 245);
    }
    // The card sends each packet's bytes unchanged on every leg of its
    // pipe, and a pipe per leg is not possible (which ports a card sends on
    // is one setting for all its send pipes): legs of different payload
    // types are refused rather than one of them sent with the other's type.
    if (conf != nullptr && conf->enabled[0] != 0 && conf->enabled[1] != 0 &&
        (conf->payload_type[0] & 0x7F) != (conf->payload_type[1] & 0x7F)) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 262);
    }
    device_conf_ = conf != nullptr ? *conf : qvn_ip_conf_v1_t{};
    opener_(buffer_count_, dev_conf_, media_conf_, &device_conf_, device_, tx_);
}

std::size_t qvn_snd_zir::device_count() const
{
    return tx_ != nullptr ? 1u : 0u;
}

std::int32_t qvn_snd_zir::start()
{
    if (qvn_util_zir_device_stale(tx_) && opener_) {
        // Closed and opened again since the configuration, or the driver
        // host went away and may be back: a new device.
        opener_(buffer_count_, dev_conf_, media_conf_, &device_conf_, device_, tx_);
    }
    if (tx_ == nullptr || !tx_->start()) {
        qvn_throw(QVN_ERR_DEVICE_FAILED, 261);
    }
    chunk_count_ = 0;
    unregistered_.store(false);
    return 0;
}

void qvn_snd_zir::stop()
{
    if (tx_ != nullptr) {
        tx_->stop();
    }
}

std::uint32_t qvn_snd_zir::get_next_chunk(std::uint8_t*&, std::uint8_t*&)
{
    qvn_throw(QVN_ERR_UNEXPECTED, 267);
}

std::uint32_t qvn_snd_zir::get_next_chunk_dynamic(std::uint32_t count, std::uint8_t*& hdr, std::uint8_t*& payload,
                                                  std::uint16_t*& sizes)
{
    // Never more packets than the areas hold.
    chunk_count_ = std::min(count, capacity_);
    hdr = headers_.data();
    payload = payloads_.data();
    sizes = lengths_.data();
    return 0;
}

std::uint32_t qvn_snd_zir::commit_chunk(std::uint64_t time, std::uint64_t, bool& late)
{
    late = false;
    if (chunk_count_ == 0) {
        return 2;
    }
    std::uint32_t result = 2;
    for (std::uint32_t i = 0; i < chunk_count_; ++i) {
        if (unregistered_.load()) {
            return 3;
        }
        const std::uint32_t length = lengths_[i];
        // A length outside header .. header + stride names bytes the areas
        // do not hold: that packet is not sent.
        if (length < hdr_size_ || length > hdr_size_ + stride_ || length > 0xFFFF) {
            continue;
        }
        if (tx_ == nullptr) {
            break;
        }
        std::uint8_t* buffer = nullptr;
        bool busy = false;
        bool got = false;
        for (;;) {
            if (unregistered_.load()) {
                return 3;
            }
            busy = false;
            got = tx_->get_rtp_buf(&buffer, busy);
            if (got || !busy) {
                break;
            }
            std::this_thread::yield();
        }
        if (!got || buffer == nullptr) {
            continue;  // no buffer for this packet: it is skipped
        }
        std::memcpy(buffer, headers_.data() + static_cast<std::size_t>(i) * hdr_size_, hdr_size_);
        std::memcpy(buffer + hdr_size_, payloads_.data() + static_cast<std::size_t>(i) * stride_, length - hdr_size_);
        bool f = false;
        if (tx_->commit_rtp(static_cast<std::uint16_t>(length), time, &f)) {
            result = 0;
            late = late || f;
        }
    }
    return result;
}

void qvn_snd_zir::get_info(qvn_snd_info& info)
{
    info = {};
    info.hdr_size = static_cast<std::uint16_t>(hdr_size_);
    info.payload_size = static_cast<std::uint16_t>(stride_);
}

void qvn_snd_zir::set_frame_field_size_for_jxsv(std::uint32_t, int&)
{
    qvn_throw(QVN_ERR_UNEXPECTED, 268);
}
