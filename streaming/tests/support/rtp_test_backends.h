/*
 * Receiving runs through queues in memory: push() adds a packet to one of two legs and wakes
 * sleep_or_poll(), get_next_chunk() copies the front packet into that leg's slot, and
 * get_payload_size() then reads the length out of the slot. Sending runs through buffers that
 * set_sys_conf() must size first: get_next_chunk_dynamic() lends them to the caller, and
 * commit_chunk() joins each header with its payload and passes the result to the sink. The receive
 * side shares one FeedNetwork and its mutex with the feeding code, while the send side takes no
 * lock of its own.
 */
#pragma once
// Per-packet backends for tests and the fuzz target: a receive backend fed
// with whole RTP packets per leg, and a send backend that hands every
// committed packet to a sink. They stand where the card's backends stand,
// behind the same interface, and keep the card's packet layout: a received
// packet lies at the start of a 2048-byte slot, and its payload size is the
// RFC 8331 Length field (at most 512) plus 14, as the card reports it.
//
// Thread model: feeding and the sink run on any thread; the capsulation's
// calls come from its own thread; one mutex guards the queues.

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "streaming/core/frame/qvn_exception.h"
#include "streaming/core/rtp/qvn_rtp_if.h"

namespace test {

// FeedBackend locks mutex_ directly as a friend. The mutex is not recursive, so push() and
// pending() must not be called while it is held.
class FeedNetwork {
public:
    void push(std::uint32_t leg, std::vector<std::uint8_t> packet)
    {
        {
            std::lock_guard lock(mutex_);
            // Only the low bit of the leg counts, so leg 2 lands in the queue of leg 0.
            queues_[leg & 1].push_back(std::move(packet));
        }
        // Notifying after the inner scope has released the mutex lets the woken thread take it at
        // once.
        cv_.notify_all();
    }
    std::size_t pending(std::uint32_t leg)
    {
        std::lock_guard lock(mutex_);
        return queues_[leg & 1].size();
    }

private:
    friend class FeedBackend;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::array<std::deque<std::vector<std::uint8_t>>, 2> queues_;  // guarded by mutex_
};

class FeedBackend : public qvn_rcv_if, public qvn_player_unregister_cb {
public:
    // Longer packets are cut to this size when they are copied into a slot.
    static constexpr std::size_t kSlot = 2048;

    explicit FeedBackend(std::shared_ptr<FeedNetwork> net) : net_(std::move(net))
    {
        for (auto& h : held_) {
            h.assign(kSlot, 0);
        }
    }

    void set_sys_conf(qvn_media_type_t media_type, const qvn_dev_conf_t*, std::uint16_t, std::uint16_t, std::uint32_t,
                      bool) override
    {
        if (media_type != QVN_MEDIA_ANC) {
            qvn_throw(QVN_ERR_NOT_SUPPORTED, 269);
        }
    }
    void set_dbg_conf(const qvn_dbg_conf_t*) override {}
    void set_media_conf(const qvn_media_conf_t*) override {}
    std::int32_t set_ip_conf(const qvn_ip_conf_v1_t*) override { return 0; }
    void start() override
    {
        // Clears only the unregister flag; packets queued before start() stay queued and are still
        // delivered.
        std::lock_guard lock(net_->mutex_);
        unregistered_ = false;
    }
    void stop() override {}
    bool get_next_chunk(std::uint32_t leg, qvn_rcv_comp& comp) override
    {
        std::lock_guard lock(net_->mutex_);
        auto& q = net_->queues_[leg & 1];
        if (q.empty()) {
            return false;
        }
        std::vector<std::uint8_t>& slot = held_[leg & 1];
        // Zeroing the whole slot keeps the tail of a longer earlier packet from showing behind a
        // shorter one.
        std::fill(slot.begin(), slot.end(), 0);
        const std::size_t n = std::min(q.front().size(), kSlot);
        if (n != 0) {
            std::memcpy(slot.data(), q.front().data(), n);
        }
        q.pop_front();
        has_[leg & 1] = true;
        // These pointers lead into the leg's own slot, so the next successful call for the same
        // leg overwrites what they show, while the other leg's chunk is untouched.
        comp.hdr = slot.data();
        comp.payload = slot.data() + 14;
        comp.count = 1;
        return true;
    }
    // Answers once per chunk: the first call clears has_, and further calls return 0 until
    // get_next_chunk() delivers again. The length comes from the packet's own bytes, not from how
    // many were fed: a field of 16 gives 30, a field of 600 is capped and gives 526, and an empty
    // packet reads as zeros and gives 14.
    std::uint32_t get_payload_size(std::uint32_t leg, std::uint32_t) override
    {
        std::lock_guard lock(net_->mutex_);
        if (!has_[leg & 1]) {
            return 0;
        }
        has_[leg & 1] = false;  // the slot's bytes stay until the next packet
        const std::uint8_t* p = held_[leg & 1].data() + 14;
        const std::uint32_t length = static_cast<std::uint32_t>(p[0] << 8 | p[1]);
        return std::min<std::uint32_t>(length, 512) + 14;
    }
    std::uint32_t get_hdr_size(std::uint32_t, std::uint32_t) override { qvn_throw(QVN_ERR_UNEXPECTED, 271); }
    void sleep_or_poll() override
    {
        std::unique_lock lock(net_->mutex_);
        // Returns at once if either leg has a packet, otherwise after 4 ms at the latest. Once
        // unregistered it no longer waits at all until start() resets the flag.
        net_->cv_.wait_for(lock, std::chrono::milliseconds(4), [&] {
            return unregistered_ || !net_->queues_[0].empty() || !net_->queues_[1].empty();
        });
    }
    void get_info(qvn_rcv_info& info) override { info = {}; }
    void player_unregister_cb() override
    {
        {
            // Setting the flag under the mutex means a waiter cannot miss it between testing the
            // condition and going to sleep.
            std::lock_guard lock(net_->mutex_);
            unregistered_ = true;
        }
        net_->cv_.notify_all();
    }

private:
    std::shared_ptr<FeedNetwork> net_;
    std::array<std::vector<std::uint8_t>, 2> held_;
    std::array<bool, 2> has_{};
    bool unregistered_ = false;  // guarded by net_->mutex_
};

// Every committed packet, whole (header and payload), with its send time.
struct SentPacket {
    std::vector<std::uint8_t> bytes;
    std::uint64_t time = 0;
};

class CaptureBackend : public qvn_snd_if, public qvn_player_unregister_cb {
public:
    using Sink = std::function<void(const SentPacket&)>;

    explicit CaptureBackend(Sink sink) : sink_(std::move(sink)) {}

    void set_sys_conf(qvn_media_type_t media_type, const qvn_dev_conf_t*, bool, std::uint32_t, std::uint32_t capacity,
                      std::uint32_t, std::uint32_t, std::uint16_t payload_stride, std::uint16_t,
                      std::uint16_t hdr_size) override
    {
        if (media_type != QVN_MEDIA_ANC) {
            qvn_throw(QVN_ERR_NOT_SUPPORTED, 245);
        }
        capacity_ = capacity;
        stride_ = payload_stride;
        hdr_ = hdr_size & 0xFF;
        // Headers lie hdr_ bytes apart and payloads stride_ bytes apart, one of each per packet.
        // Reassigning the vectors may invalidate pointers lent out earlier.
        headers_.assign(static_cast<std::size_t>(hdr_) * capacity, 0);
        payloads_.assign(static_cast<std::size_t>(stride_) * capacity, 0);
        lengths_.assign(capacity, 0);
    }
    void set_media_conf(const qvn_media_conf_t*) override {}
    void set_ip_conf(const qvn_ip_conf_v1_t*) override {}
    std::int32_t start() override
    {
        // Drops a chunk that was handed out but not committed.
        count_ = 0;
        return 0;
    }
    void stop() override {}
    std::uint32_t get_next_chunk(std::uint8_t*&, std::uint8_t*&) override { qvn_throw(QVN_ERR_UNEXPECTED, 267); }
    std::uint32_t get_next_chunk_dynamic(std::uint32_t count, std::uint8_t*& hdr, std::uint8_t*& payload,
                                         std::uint16_t*& sizes) override
    {
        // A refused request leaves the output pointers and count_ as they were.
        if (count > capacity_) {
            ++refused;
            return 2;
        }
        count_ = count;
        hdr = headers_.data();
        payload = payloads_.data();
        // The sizes are not cleared between chunks, so the caller must write one for every packet
        // or the value from an earlier chunk is used.
        sizes = lengths_.data();
        return 0;
    }
    std::uint32_t commit_chunk(std::uint64_t time, std::uint64_t, bool& late) override
    {
        late = false;
        // Catches a commit without a chunk, including a second commit of the same one, since
        // count_ is zeroed below.
        if (count_ == 0) {
            return 2;
        }
        for (std::uint32_t i = 0; i < count_; ++i) {
            SentPacket p;
            p.time = time;
            p.bytes.assign(headers_.begin() + static_cast<std::ptrdiff_t>(i * hdr_),
                           headers_.begin() + static_cast<std::ptrdiff_t>((i + 1) * hdr_));
            // The size covers header and payload together: with a 20-byte header, a size of 50
            // means 30 payload bytes, and a size of 20 or less means none. The header is copied in
            // full either way.
            const std::uint32_t body = lengths_[i] > hdr_ ? lengths_[i] - hdr_ : 0;
            const auto* start = payloads_.data() + static_cast<std::size_t>(i) * stride_;
            // The cap at stride_ keeps an oversized entry from reading into the next packet's
            // payload or past the buffer.
            p.bytes.insert(p.bytes.end(), start, start + std::min<std::uint32_t>(body, stride_));
            // Runs on the committing thread before commit_chunk() returns; the packet is a local,
            // so a sink must copy what it wants to keep.
            sink_(p);
        }
        count_ = 0;
        return 0;
    }
    void debug_print(std::uint64_t, bool) override {}
    void get_info(qvn_snd_info& info) override
    {
        info = {};
        info.hdr_size = static_cast<std::uint16_t>(hdr_);
        info.payload_size = static_cast<std::uint16_t>(stride_);
    }
    void set_frame_field_size_for_jxsv(std::uint32_t, int&) override { qvn_throw(QVN_ERR_UNEXPECTED, 268); }
    void player_unregister_cb() override {}

    // Counts requests above the capacity; neither start() nor set_sys_conf() resets it.
    std::uint32_t refused = 0;

private:
    Sink sink_;
    std::uint32_t capacity_ = 0;
    std::uint32_t stride_ = 0;
    std::uint32_t hdr_ = 0;
    std::uint32_t count_ = 0;
    std::vector<std::uint8_t> headers_;
    std::vector<std::uint8_t> payloads_;
    std::vector<std::uint16_t> lengths_;
};

}  // namespace test
