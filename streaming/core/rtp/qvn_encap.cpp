/*
 * Turns FIFO slots into RTP packets for a send backend, one small step per play call.
 * settings_child makes and configures the backend, start reads its strides and resets the send
 * state, and play then runs the state machine: start_fifo collects a unit's slots, the backend
 * lends buffers, generate_payload and end_fifo alternate slot by slot, and a commit hands the unit
 * over. taken_ and unit_index_ keep the position between calls, so a step that can't finish is
 * tried again later. Settings must come before start, which throws without a backend or a FIFO.
 */
#include "streaming/core/rtp/qvn_encap.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "streaming/core/frame/qvn_exception.h"
#include "streaming/core/frame/qvn_log.h"
#include "streaming/core/time/qvn_time.h"

namespace {

// 200 µs between the FIFO attempts of a pinned thread, which keeps playing its other players
// meanwhile.
constexpr std::uint64_t kRetryNs = 200000;

// For these codes start_fifo just answers false. Any other code leaves play as an exception, and
// qvn_manager then drops every player of that thread.
bool noSlotYet(std::uint32_t code)
{
    return code == QVN_ERR_FIFO_BUSY || code == QVN_ERR_SLOT_NOT_FULL || code == QVN_ERR_SELECT_ENDED ||
           code == QVN_ERR_TIMEOUT;
}

}  // namespace

qvn_encap::qvn_encap(qvn_snd_factory factory) : factory_(std::move(factory))
{
    name_ = "encap";
    register_player_ = true;
}

qvn_encap::~qvn_encap() = default;

std::int32_t qvn_encap::settings_child()
{
    if (dbg_conf_ != nullptr) {
        debug_flag_ = dbg_conf_->debug_print;
    }
    // The old backend is destroyed before the factory runs, so this object never holds two at
    // once.
    backend_.reset();
    backend_ = factory_ ? factory_() : qvn_create_default_snd();
    // The unsigned cast lets one comparison refuse negative values too: only 0 to 3 pass.
    if (static_cast<std::uint32_t>(media_type_) > 3) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 247);
    }
    packing_ = {element_count_, kPacketsPerChunk, 1, 1};
    if (dbg_conf_ != nullptr) {
        for (int i = 0; i < 4; ++i) {
            packing_[i] = dbg_conf_->packing[i];
        }
    }
    // The packetiser never builds more packets per unit than it asked the
    // backend room for.
    if (packing_[1] == 0 || packing_[1] > kPacketsPerChunk) {
        packing_[1] = kPacketsPerChunk;
    }
    poll_ = core_ < 0;
    backend_->set_sys_conf(media_type_, dev_conf_, poll_, packing_[0], packing_[1], packing_[2], packing_[3],
                           static_cast<std::uint16_t>(kPayloadSize), 0, static_cast<std::uint16_t>(kHeaderSize));
    backend_->set_media_conf(media_conf_);
    return 0;
}

// Before settings_child there is no backend to tell, and the call still returns 0.
std::int32_t qvn_encap::set_ip_conf_child()
{
    if (backend_) {
        backend_->set_ip_conf(ip_conf_);
    }
    return 0;
}

void qvn_encap::start()
{
    if (started_.load(std::memory_order_acquire) != 0) {
        return;
    }
    if (!backend_ || rtp_fifo_ == nullptr) {
        qvn_throw(QVN_ERR_NOT_CONFIGURED, 248);
    }
    if (dev_conf_ != nullptr && dev_conf_->allocation_mode == 1) {
        qvn_throw(QVN_ERR_NOT_SUPPORTED, 249);
    }
    backend_->start();
    // generate_payload steps through the buffers with the strides the started backend reports,
    // which need not be the sizes asked for in settings_child.
    qvn_snd_info info;
    backend_->get_info(info);
    payload_stride_ = info.payload_size;
    hdr_stride_ = info.hdr_size;
    for (std::atomic<std::uint32_t>& word : status_) {
        word = 0;
    }
    chunk_index_ = 0;
    commits_ = 0;
    unit_index_ = 0;
    taken_ = 0;
    hdr_ = nullptr;
    payload_ = nullptr;
    sizes_ = nullptr;
    ssrc_ = create_ssrc();
    seq_ = 0;
    state_ = kOpen;
    last_debug_ = gp_tai_ns_handler(nullptr);
    rtp_fifo_->enable_read_select(true);
    // Set last, so write_select lets a writer through only after the reset above is done.
    started_.store(1);
}

void qvn_encap::stop()
{
    if (started_.load(std::memory_order_acquire) == 0) {
        return;
    }
    backend_->stop();
    started_.store(0);
}

void qvn_encap::player_unregister_cb()
{
    // Ends a wait in start_fifo, so the scheduler thread gets back to its event check and can take
    // the removal.
    if (rtp_fifo_ != nullptr) {
        rtp_fifo_->enable_read_select(false);
    }
    if (backend_) {
        // qvn_snd_if does not declare this callback, so it is looked up at run time, and a backend
        // without it is skipped.
        if (auto* cb = dynamic_cast<qvn_player_unregister_cb*>(backend_.get())) {
            cb->player_unregister_cb();
        }
    }
}

std::uint8_t qvn_encap::payload_type() const
{
    // Both legs carry one type (the send backend refuses legs of different
    // types): the primary's when it is on, else the secondary's.
    if (ip_conf_ == nullptr) {
        return 0;
    }
    // The mask leaves bit 7 clear for the marker, which generate_payload puts in the same byte.
    if (ip_conf_->enabled[0] != 0) {
        return ip_conf_->payload_type[0] & 0x7F;
    }
    if (ip_conf_->enabled[1] != 0) {
        return ip_conf_->payload_type[1] & 0x7F;
    }
    return 0;
}

// Takes at most one slot per call and answers true once the unit is complete. taken_ survives a
// false answer: a unit of three slots gives false, false, true with taken_ at 1, 2 and 3.
bool qvn_encap::start_fifo()
{
    try {
        // Unpinned, the wait ends as soon as the writer fills the slot; a
        // pinned thread only looks.
        rtp_fifo_->read_start_select(0, nullptr, taken_, poll_ ? kFifoWaitMs : 0);
        rtp_fifo_->read_start(taken_);
    } catch (const qvn_exception& e) {
        if (noSlotYet(static_cast<std::uint32_t>(e.num()))) {
            return false;
        }
        throw qvn_exception(e.num(), e.check());
    }
    ++taken_;
    const bool last = rtp_fifo_->get_anc_last_packet_flag(taken_ - 1u);
    // A unit never holds more packets than the backend has room for: a
    // writer that never flags a last packet has its unit closed there.
    if (!last && taken_ < packing_[1]) {
        return false;
    }
    // Index 0 is the unit's first slot here; its timestamp and send time serve the whole unit.
    unit_ts_ = rtp_fifo_->read_rtp_timestamp(0);
    commits_ = 0;
    unit_index_ = 0;
    unit_last_ = false;
    unit_time_ = rtp_fifo_->read_ptp_time(0);
    state_ = kBuffers;
    return true;
}

void qvn_encap::generate_payload()
{
    // end_fifo releases each slot after its packet, so index 0 is the slot being sent now. The
    // count closes a unit without a flag: with taken_ at 32, unit_index_ 31 is the last.
    const bool lastSlot = rtp_fifo_->get_anc_last_packet_flag(0) || unit_index_ + 1u >= taken_;
    if (lastSlot) {
        unit_last_ = true;
    }
    std::uint8_t* h = hdr_ + static_cast<std::size_t>(hdr_stride_) * unit_index_;
    // RTP version 2, with no padding, extension or CSRC entries.
    h[0] = 0x80;
    h[1] = static_cast<std::uint8_t>((unit_last_ ? 0x80 : 0) | payload_type());
    // The low half of seq_ goes here and the high half into bytes 12 and 13: 0x00012345 gives 23
    // 45 here and 00 01 there.
    h[2] = static_cast<std::uint8_t>(seq_ >> 8);
    h[3] = static_cast<std::uint8_t>(seq_);
    h[4] = static_cast<std::uint8_t>(unit_ts_ >> 24);
    h[5] = static_cast<std::uint8_t>(unit_ts_ >> 16);
    h[6] = static_cast<std::uint8_t>(unit_ts_ >> 8);
    h[7] = static_cast<std::uint8_t>(unit_ts_);
    std::memcpy(h + 8, &ssrc_, 4);
    h[12] = static_cast<std::uint8_t>(seq_ >> 24);
    h[13] = static_cast<std::uint8_t>(seq_ >> 16);
    std::uint32_t size = 0;
    const std::uint8_t* p = rtp_fifo_->get_read_ptr(&size, 0);
    std::uint8_t* dst = payload_ + static_cast<std::size_t>(payload_stride_) * unit_index_;
    // The Length field is the writer's; the copy never reaches past what
    // the slot holds or the packet buffer takes, and the field is cut with it.
    const std::uint32_t limit = std::min<std::uint32_t>(size, payload_stride_);
    std::uint32_t length = p != nullptr && limit >= 2 ? static_cast<std::uint32_t>(p[0] << 8 | p[1]) : 0;
    // Too short for the 6 bytes that precede the ANC data: the packet still goes out, zero-filled
    // and with Length 0, so the sequence has no gap.
    if (limit < 6) {
        length = 0;
        std::memset(dst, 0, 6);
        if (p != nullptr) {
            std::memcpy(dst, p, limit);
        }
    } else {
        // With a 100-byte slot whose Length says 200, limit is 100, length becomes 94 and exactly
        // 100 bytes are copied.
        length = std::min(length, limit - 6);
        std::memcpy(dst, p, length + 6);
    }
    dst[0] = static_cast<std::uint8_t>(length >> 8);
    dst[1] = static_cast<std::uint8_t>(length);
    // The backend wants the whole packet length: 94 + 6 + 14 = 114 for a 14-byte header stride.
    sizes_[unit_index_] = static_cast<std::uint16_t>(length + 6 + hdr_stride_);
    ++unit_index_;
    ++seq_;
    ++chunk_index_;
    state_ = kEndSlot;
}

// Releases the slot just packed. When the FIFO is busy the state stays kEndSlot, so the next play
// retries only the release and doesn't build the packet twice.
void qvn_encap::end_fifo()
{
    try {
        rtp_fifo_->read_end_wait_time_try_lock(0);
    } catch (const qvn_exception& e) {
        if (static_cast<std::uint32_t>(e.num()) == QVN_ERR_FIFO_BUSY) {
            return;
        }
        throw qvn_exception(e.num(), e.check());
    }
    state_ = unit_last_ ? kCommit : kBuild;
}

// Returns true when the call did work, which the scheduler counts as CPU load. Most states do one
// step and return, so other players on the thread get their turn.
bool qvn_encap::play(std::uint64_t now)
{
    bool done = false;
    if (now >= last_debug_ + debug_period_) {
        if (debug_flag_ != 0) {
            backend_->debug_print(now, true);
        }
        last_debug_ = now;
        done = true;
    }
    for (;;) {
        switch (state_) {
        case kOpen:
            if (!start_fifo()) {
                state_ = kWait;
                wait_start_ = now;
                return done;
            }
            break;
        case kWait:
            // Unpinned, the next attempt waits on the FIFO itself.
            if (poll_ || now >= wait_start_ + kRetryNs) {
                // Only the state changes here; the FIFO is tried on the next call.
                state_ = kOpen;
            }
            return done;
        case kBuffers:
            // Without buffers the state stays kBuffers and the unit's slots stay held until a
            // later call succeeds.
            if (backend_->get_next_chunk_dynamic(taken_, hdr_, payload_, sizes_) != 0) {
                return done;
            }
            unit_index_ = 0;
            chunk_index_ = 0;
            state_ = kBuild;
            generate_payload();
            return true;
        case kBuild:
            generate_payload();
            return true;
        case kEndSlot:
            end_fifo();
            return true;
        case kCommit: {
            bool late = false;
            // A refused commit leaves commits_ at 0, so the retry passes the same unit_time_
            // again.
            if (backend_->commit_chunk(commits_ == 0 ? unit_time_ : 0, now, late) != 0) {
                return done;
            }
            ++commits_;
            if (late) {
                ++status_[4];
            }
            // Adds the unit's packets, while writes_ counts whole units. taken_ may be cleared
            // only after this.
            status_[3] += taken_;
            writes_.fetch_add(1);
            taken_ = 0;
            state_ = kOpen;
            // The loop goes on to try the next unit's first slot; done keeps the answer true even
            // if there is none.
            done = true;
            break;
        }
        default:
            state_ = kOpen;
            return done;
        }
    }
}

void qvn_encap::get_status(qvn_capsulation_status& status, bool clear)
{
    for (std::size_t i = 0; i < status_.size(); ++i) {
        // exchange reads and clears in one step, so no count is lost between the two. The words
        // are taken one by one, not as one snapshot.
        status.words[i] = clear ? status_[i].exchange(0) : status_[i].load();
    }
}

void qvn_encap::get_status(std::uint32_t* completed, std::uint32_t* second, std::uint32_t* third, bool clear)
{
    // Read once, so units committed during this call count towards the next one. Clearing only
    // moves the base: with writes_ at 50 and the base at 30 it reports 20, and then counts from
    // 50.
    const std::uint64_t w = writes_.load();
    if (completed != nullptr) {
        *completed = static_cast<std::uint32_t>(w - writes_base_);
    }
    if (second != nullptr) {
        *second = 0;
    }
    if (third != nullptr) {
        *third = 0;
    }
    if (clear) {
        writes_base_ = w;
    }
}

void qvn_encap::write(const std::uint8_t*, std::uint32_t, const qvn_fifo_metadata&)
{
    if (started_.load(std::memory_order_acquire) == 0) {
        qvn_throw(QVN_ERR_NOT_STARTED, 250);
    }
    // Only uncompressed video is written directly, and no backend here
    // sends it.
    qvn_throw(QVN_ERR_UNEXPECTED, 251);
}

// Waits until start has run; the timeout argument is not used. enable_write_select(false) ends the
// wait with an exception at the next 1 ms check, and with select off it throws even when started.
std::uint32_t qvn_encap::write_select(int)
{
    while (write_select_on_.load(std::memory_order_acquire) != 0) {
        if (started_.load(std::memory_order_acquire) != 0) {
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    qvn_throw(QVN_ERR_SELECT_ENDED, 252);
}

void qvn_encap::get_write_ptr(std::vector<qvn_fifo_element_wr>&)
{
    // Zero-copy writing is not available here; refused instead of ending
    // the process, since nothing is lost by refusing.
    std::printf("!! qvn_encap::get_write_ptr !!\n");
    qvn_throw(QVN_ERR_UNEXPECTED, 253);
}

void qvn_encap::free_write_ptr(const std::vector<qvn_fifo_metadata>&)
{
    std::printf("!! qvn_encap::free_write_ptr !!\n");
    qvn_throw(QVN_ERR_UNEXPECTED, 254);
}
