/*
 * Receives ancillary-data RTP packets on two redundant legs, merges them by sequence number and
 * publishes one unit per frame period into rtp_fifo_. After settings_child, set_ip_conf_child and
 * start, repeated calls of play drive everything. A packet with the marker bit fixes the time
 * base; from then on play_packet_run copies packets into a ring per leg and files their indexes
 * under the unit their timestamp selects. When deadline d_ arrives, fifo_end_pre merges the unit
 * and fifo_end hands the slot over. w_ is the slot being finished and r_ the next one to reserve.
 * Counters gather in live_ and reach readers through snapshot_ under status_lock_.
 */
#include "streaming/core/rtp/qvn_decap.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>

#include "streaming/core/frame/qvn_exception.h"
#include "streaming/core/frame/qvn_log.h"
#include "streaming/core/time/qvn_time.h"

#include "streaming/core/frame/qvn_env.h"

namespace {

constexpr const char* kCat = "anc";
constexpr std::uint64_t kActivityPeriodNs = 100000000;
constexpr std::uint64_t kResetCheckNs = 30000000;
constexpr std::uint64_t kStatusCopyNs = 1000000;
// With a copy about every 1 ms, the error flag covers a window of about 100 ms.
constexpr std::uint32_t kCopyPeriods = 100;
// Bounds the work per leg in one play call, so a busy leg cannot keep the other leg or the unit
// deadline waiting.
constexpr int kChunksPerLeg = 10;

// Ticks are fractional for some rates: 1501.5 ticks / 90000 Hz is 50050000 / 3 ns. Rounding the
// period itself would make timestamps drift.
struct RateRow {
    double ticks;
    double ns;
};
// Frame periods of the frame-rate index, at the 90 kHz RTP clock.
constexpr RateRow kRates[10] = {
    {3600, 40000000.0},         {3003, 100100000.0 / 3.0}, {3000, 100000000.0 / 3.0}, {1800, 20000000.0},
    {1501.5, 50050000.0 / 3.0}, {1500, 50000000.0 / 3.0},  {1000, 100000000.0 / 9.0}, {937.5, 31250000.0 / 3.0},
    {900, 10000000.0},          {750, 25000000.0 / 3.0},
};

std::uint16_t be16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// The bytes are widened before shifting; a promoted int shifted by 24 could run into its sign bit.
std::uint32_t be32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// Host byte order through memcpy, because the field inside a ring entry need not be aligned. get32
// is its counterpart; wire fields go through be16 and be32 instead.
void put32(std::uint8_t* p, std::uint32_t v)
{
    std::memcpy(p, &v, 4);
}

std::uint32_t get32(const std::uint8_t* p)
{
    std::uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

qvn_decap::qvn_decap(bool flag, qvn_rcv_factory factory) : flag_(flag), factory_(std::move(factory))
{
    name_ = "decap";
    register_player_ = true;
}

qvn_decap::~qvn_decap() = default;

std::uint32_t qvn_decap::strm_id() const
{
    return dev_conf_ != nullptr ? dev_conf_->stream_id : 0;
}

std::int32_t qvn_decap::settings_child()
{
    // s_ is the number of FIFO slots per unit. A count of 0 becomes 1, as s_ is a divisor
    // throughout.
    s_ = dev_conf_ != nullptr && dev_conf_->divide_count != 0 ? dev_conf_->divide_count : 1;
    // The old backend is destroyed before its successor is created, so the two do not exist
    // together.
    backend_.reset();
    backend_ = factory_ ? factory_() : qvn_create_default_rcv();
    // The unsigned cast refuses negative values along with those above 3.
    if (static_cast<std::uint32_t>(media_type_) > 3) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 272);
    }
    poll_ = core_ < 0;
    backend_->set_sys_conf(media_type_, dev_conf_, 14, 1500, element_count_, poll_);
    backend_->set_dbg_conf(dbg_conf_);
    backend_->set_media_conf(media_conf_);
    // Without a media configuration, row 0 applies: 3600 ticks, 40 ms.
    const std::uint32_t r = media_conf_ != nullptr ? static_cast<std::uint32_t>(media_conf_->anc.frame_rate) : 0;
    if (r >= 10) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 273);
    }
    p_ticks_ = kRates[r].ticks;
    f_ns_ = kRates[r].ns;
    // Half a period, rounded down (1501.5 gives 750). It is the tolerance play_packet_run allows
    // around a unit's timestamp.
    h_ = static_cast<std::uint32_t>(p_ticks_ / 2);
    arrival_mode_ = dev_conf_ != nullptr && dev_conf_->device_flag != 0;
    if (rtp_fifo_ == nullptr) {
        qvn_throw(QVN_ERR_NOT_CONFIGURED, 274);
    }
    n_ = rtp_fifo_->get_row_size();
    // Units that fit the FIFO: 8 rows with 2 slots per unit give 4. With more slots per unit than
    // rows b_ is 0, and the later stages refuse to run.
    b_ = s_ <= n_ ? n_ / s_ : 0;
    blocks_ = std::make_unique<block_info[]>(b_ == 0 ? 1 : b_);
    depth_ = extra_count_ != 0 ? extra_count_ : 200;
    // Entry indexes of a unit's lists are 16 bits.
    depth_ = std::min<std::uint32_t>(depth_, 0xFFFF);
    hitless_ = std::make_unique<hitless_fifo[]>(2);
    for (int leg = 0; leg < 2; ++leg) {
        hitless_[leg].ring = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(depth_) * kEntrySize);
        std::memset(hitless_[leg].ring.get(), 0, static_cast<std::size_t>(depth_) * kEntrySize);
        hitless_[leg].write_index = 0;
    }
    // Slots hold just pointers; the length and entry tables of all n_ slots live in this one
    // allocation, kSlotTables bytes apart, so it must outlive their use.
    tables_ = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(n_) * kSlotTables);
    std::memset(tables_.get(), 0, static_cast<std::size_t>(n_) * kSlotTables);
    if (rtp_fifo_->get_element_size() < sizeof(anc_rx_slot)) {
        qvn_throw(QVN_ERR_UNEXPECTED, 275);
    }
    // One walk through the FIFO gives every slot its tables.
    rtp_fifo_->start();
    // Reading each slot straight after writing it keeps the FIFO empty, so n_ rounds pass through
    // the whole ring. The tables are chosen by write_position, not by k, which ties them to the
    // slot wherever the walk begins.
    for (std::uint32_t k = 0; k < n_; ++k) {
        rtp_fifo_->write_start();
        auto* slot = reinterpret_cast<anc_rx_slot*>(rtp_fifo_->get_write_ptr());
        std::uint8_t* base = tables_.get() + static_cast<std::size_t>(rtp_fifo_->write_position()) * kSlotTables;
        slot->count = 0;
        slot->lengths = reinterpret_cast<std::uint16_t*>(base);
        slot->entries = reinterpret_cast<qvn_media_anc_unit_t*>(base + kSlotLengths);
        rtp_fifo_->write_end();
        rtp_fifo_->read_start();
        rtp_fifo_->read_end();
    }
    rtp_fifo_->stop();
    return 0;
}

std::int32_t qvn_decap::set_ip_conf_child()
{
    std::int32_t result = 0;
    if (backend_) {
        result = backend_->set_ip_conf(ip_conf_);
    }
    const std::uint32_t ms = ip_conf_ != nullptr ? ip_conf_->playout_delay_ms : 0;
    // Latencies that do not fit the signed 32-bit nanosecond value are
    // refused rather than wrapped into a negative latency.
    if (ms > 2000) {
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 276);
    }
    // The default is 40 ms. The largest accepted value, 2000 ms, gives 2000000000, below the
    // signed limit of 2147483647.
    l_ns_ = ms == 0 ? 40000000 : static_cast<std::int32_t>(ms * 1000000u);
    return result;
}

// Returns to state 0, where the next marker packet sets a new time base. Both start and
// check_and_exec_reset use it, so w_, r_ and reserved_ are left alone: slots already reserved in
// the FIFO stay reserved across a reset.
void qvn_decap::init_param_for_running()
{
    state_ = 0;
    error_events_ = 0;
    copy_periods_ = 0;
    next_copy_ = 0;
    copy_pending_ = false;
    abnormal_ = 0;
    empty_units_ = 0;
    next_reset_check_ = 0;
    completed_ = 0;
    d_ = 0;
    unit_end_pending_ = false;
    subframe_ = 0;
    pending_ = {0, 0};
    index_ = {0, 0};
    // -1 stands for no previous packet, so the first one after a reset is not counted as a
    // discontinuity.
    prev_seq_ = {-1, -1};
    t0_ = 0;
    live_[kOccupancy] = 0;
    live_[kOccupancy + 1] = 0;
    for (std::uint32_t i = 0; i < b_; ++i) {
        block_info& u = blocks_[i];
        u.leg_count = {0, 0};
        u.leg_list[0].clear();
        u.leg_list[1].clear();
        u.arrival_time = 0;
        u.first_seq = 0;
        u.rtp_timestamp = 0;
        u.rx_rtp_timestamp = 0;
        u.playout_time = 0;
        u.closed = 0;
        u.stored_count = 0;
        u.lowest_seq = -1;
    }
}

void qvn_decap::start()
{
    if (!backend_ || rtp_fifo_ == nullptr) {
        qvn_throw(QVN_ERR_NOT_CONFIGURED, 277);
    }
    live_.fill(0);
    activity_ = {};
    active_flags_[0] = 0;
    active_flags_[1] = 0;
    init_param_for_running();
    backend_->start();
    // The strides are fetched once the backend has started; play_packet uses them to step through
    // headers and payloads.
    qvn_rcv_info info;
    backend_->get_info(info);
    hdr_stride_ = info.hdr_stride;
    payload_stride_ = info.payload_stride;
}

void qvn_decap::stop()
{
    if (backend_) {
        backend_->stop();
    }
    live_[kOccupancy] = 0;
    live_[kOccupancy + 1] = 0;
    activity_[0].active = 0;
    activity_[1].active = 0;
    active_flags_[0] = 0;
    active_flags_[1] = 0;
    // One below the limit, so the increment in status_copy_and_clear reaches it. error_events_ is
    // zeroed next, and the published error flag becomes 0.
    copy_periods_ = kCopyPeriods - 1;  // the next copy closes the error window
    error_events_ = 0;
    // The copy fails while get_status holds the lock, so it is repeated until the last counts have
    // been transferred.
    while (!status_copy_and_clear()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Unlike a reset, stopping also drops the reservation cursors.
    w_ = 0;
    r_ = 0;
    reserved_ = false;
}

void qvn_decap::player_unregister_cb()
{
    if (backend_) {
        if (auto* cb = dynamic_cast<qvn_player_unregister_cb*>(backend_.get())) {
            cb->player_unregister_cb();
        }
    }
}

// Time of the first of the s_ slots of a unit that plays at t: with a 20 ms period and 4 slots it
// is t - 15 ms, with 1 slot it is t itself. The deadline d_ is set by the same formula.
std::uint64_t qvn_decap::get_first_subframe_playout_time_ns(std::uint64_t t) const
{
    return static_cast<std::uint64_t>(static_cast<double>(t) - f_ns_ + f_ns_ / s_);
}

// A 32-bit timestamp at 90 kHz repeats after about 13.3 hours, so now is needed to place it in
// time before the latency is added.
std::uint64_t qvn_decap::playout_of(std::uint32_t ts, std::uint64_t now) const
{
    return util_conv_rtptime_to_tai(ts, 90000, now) + static_cast<std::uint64_t>(static_cast<std::int64_t>(l_ns_));
}

// One pass of the receive loop: finish a due slot, reserve free ones, take packets from both legs,
// then do the periodic work. Returns true when at least one chunk was processed.
bool qvn_decap::play(std::uint64_t now)
{
    // If write_end threw in an earlier pass, the flag is still set. Just the hand-over is repeated
    // then, because running fifo_end_pre again would advance subframe_ a second time.
    if (unit_end_pending_) {
        fifo_end(now);
        if (unit_end_pending_) {
            return false;
        }
    } else {
        fifo_end_pre(now);
        if (unit_end_pending_) {
            fifo_end(now);
            if (unit_end_pending_) {
                return false;
            }
        }
    }
    // Has to come before the packets: play_packet_run turns them away while no slot is reserved.
    fifo_start();
    bool worked = false;
    for (std::uint32_t leg = 0; leg < 2; ++leg) {
        if (ip_conf_ == nullptr || ip_conf_->enabled[leg] == 0) {
            continue;
        }
        // The next chunk is fetched when the last one is used up, since fetching overwrites
        // comp_[leg].
        if (pending_[leg] == 0 && backend_->get_next_chunk(leg, comp_[leg])) {
            pending_[leg] = comp_[leg].count;
            index_[leg] = 0;
        }
        for (int calls = 0; pending_[leg] != 0 && calls < kChunksPerLeg; ++calls) {
            play_packet(now, leg);
            worked = true;
            if (pending_[leg] == 0 && backend_->get_next_chunk(leg, comp_[leg])) {
                pending_[leg] = comp_[leg].count;
                index_[leg] = 0;
            }
        }
        activity& a = activity_[leg];
        // At the end of a 100 ms window, a leg with packets since the window opened gets a new
        // one; otherwise it is reported lost. The packet that activates a leg does not count, so
        // it needs a successor within the window.
        if (a.active != 0 && a.period_end <= now) {
            if (a.seen != 0) {
                a.seen = 0;
                a.period_end = now + kActivityPeriodNs;
            } else {
                a.active = 0;
                active_flags_[leg] = 0;
                ++live_[kStreamLost + leg];
                qvn::log(kCat, qvn::LogType::Info,
                         "[%d](zir_anc_rx) %s() strm_id=%d: stream_lost add=1 total=%u eth_num=%u\n", __LINE__,
                         "check_session_active", static_cast<int>(strm_id()), live_[kStreamLost + leg], leg);
            }
        }
    }
    check_and_exec_reset(now);
    if (next_copy_ == 0) {
        next_copy_ = now + kStatusCopyNs;
    } else if (now >= next_copy_) {
        next_copy_ = now + kStatusCopyNs;
        copy_pending_ = true;
    }
    // copy_pending_ stays set when the lock is taken, so the copy is tried again on the next pass
    // instead of a full period later.
    if (copy_pending_ && status_copy_and_clear()) {
        copy_pending_ = false;
    }
    if (worked) {
        return true;
    }
    // Reached on idle passes alone, so waiting here does not delay packets already in hand.
    if (poll_) {
        backend_->sleep_or_poll();
    }
    return false;
}

// Consumes the whole current chunk of one leg. Packets that are empty or carry another payload
// type are dropped before the activity and continuity checks, so they affect neither.
void qvn_decap::play_packet(std::uint64_t now, std::uint32_t leg)
{
    while (index_[leg] < pending_[leg]) {
        const std::uint32_t i = index_[leg];
        const std::uint8_t* h = comp_[leg].hdr != nullptr ? comp_[leg].hdr + static_cast<std::size_t>(i) * hdr_stride_ : nullptr;
        const std::uint8_t* p =
            comp_[leg].payload != nullptr ? comp_[leg].payload + static_cast<std::size_t>(i) * payload_stride_ : nullptr;
        const std::uint32_t z = backend_->get_payload_size(leg, i);
        ++index_[leg];
        if (h == nullptr || p == nullptr || z == 0) {
            continue;
        }
        // The sequence number has 32 bits: the upper half follows the 12-byte RTP header, the
        // lower half is the RTP field. Upper 1 with lower 0 is 65536, the direct successor of
        // 65535.
        const std::uint32_t q = static_cast<std::uint32_t>(h[12]) << 24 | static_cast<std::uint32_t>(h[13]) << 16 |
                                be16(h + 2);
        // A configured type of 0 accepts any; the mask removes the marker bit that shares the
        // byte.
        const std::uint8_t pt = ip_conf_->payload_type[leg];
        if (pt != 0 && pt != (h[1] & 0x7F)) {
            continue;
        }
        const std::uint32_t ts = be32(h + 4);
        const bool marker = (h[1] & 0x80) != 0;
        if (qvn::dumpMbitInfo() && marker) {
            const std::uint64_t t = gp_tai_ns_handler(nullptr);
            const std::uint64_t tn = util_conv_rtptime_to_tai(ts, 90000, t);
            std::printf("[QVN:core] mbit_info: eth_num=%u rx=%" PRIu64 " timestamp=%u timestamp_ns=%" PRIu64
                        " diff=%" PRId64 "\n",
                        leg, t, ts, tn, static_cast<std::int64_t>(t - tn));
        }
        activity& a = activity_[leg];
        if (a.active == 0) {
            a.active = 1;
            active_flags_[leg] = 1;
            a.seen = 0;
            a.period_end = now + kActivityPeriodNs;
            ++live_[kStreamDetect + leg];
            qvn::log(kCat, qvn::LogType::Info, "[%d](zir_anc_rx) %s() strm_id=%d: stream_detect eth_num=%u\n",
                     __LINE__, "play_packet", static_cast<int>(strm_id()), leg);
        } else {
            ++a.seen;
        }
        // The mask lets 0 follow 0xFFFFFFFF without being reported.
        if (prev_seq_[leg] >= 0 && ((static_cast<std::uint64_t>(prev_seq_[leg]) + 1) & 0xFFFFFFFFu) != q) {
            ++live_[kDiscontinuous + leg];
            qvn::log(kCat, qvn::LogType::Info,
                     "[%d](zir_anc_rx) %s() strm_id=%d: packet_discontinuous prev_seqnum=%lld seqnum=%u eth_num=%u\n",
                     __LINE__, "play_packet", static_cast<int>(strm_id()), static_cast<long long>(prev_seq_[leg]), q,
                     leg);
        }
        // Updated after a gap as well, so one gap is counted once.
        prev_seq_[leg] = q;
        // Tested per packet because play_packet_check can switch to state 3 in the middle of a
        // chunk; the packets behind the marker are then stored.
        if (state_ == 3) {
            play_packet_run(now, leg, ts, q, h, p, z);
        } else {
            play_packet_check(now, leg, ts, q, h, p, z, marker);
        }
    }
    pending_[leg] = 0;
    index_[leg] = 0;
}

void qvn_decap::play_packet_check(std::uint64_t now, std::uint32_t leg, std::uint32_t ts, std::uint32_t q,
                                  const std::uint8_t*, const std::uint8_t*, std::uint32_t, bool marker)
{
    // The marker ends a frame, so waiting for it lets reception begin with a complete unit. The
    // marker packet itself is not stored.
    if (!marker) {
        return;
    }
    play_packet_init_anc(now, leg, ts, q);
}

// Also raises error_events_, which sets the error flag when the current window closes.
void qvn_decap::count_late(std::uint32_t leg)
{
    ++live_[kUnderflow + leg];
    ++error_events_;
    qvn::log(kCat, qvn::LogType::Info, "[%d](zir_anc_rx) %s() strm_id=%d: packet_underflow add=1 total=%u eth_num=%u\n",
             __LINE__, state_ == 3 ? "play_packet_run" : "play_packet_init_anc", static_cast<int>(strm_id()),
             live_[kUnderflow + leg], leg);
}

void qvn_decap::count_early(std::uint32_t leg)
{
    ++live_[kOverflow + leg];
    ++error_events_;
    qvn::log(kCat, qvn::LogType::Info, "[%d](zir_anc_rx) %s() strm_id=%d: packet_overflow add=1 total=%u eth_num=%u\n",
             __LINE__, state_ == 3 ? "play_packet_run" : "play_packet_init_anc", static_cast<int>(strm_id()),
             live_[kOverflow + leg], leg);
}

void qvn_decap::play_packet_init_anc(std::uint64_t now, std::uint32_t leg, std::uint32_t ts, std::uint32_t q)
{
    // The time base is the frame after the marked one, the first whose packets can all be
    // collected.
    t0_ = ts + static_cast<std::uint32_t>(p_ticks_);
    const std::uint64_t t0 = util_conv_rtptime_to_tai(t0_, 90000, now);
    if (!arrival_mode_) {
        const std::uint64_t playout = t0 + static_cast<std::uint64_t>(static_cast<std::int64_t>(l_ns_));
        // Less than one period remains before playout, too little to collect the unit. state_
        // stays 0, so the next marker tries again.
        if (static_cast<double>(now) + f_ns_ > static_cast<double>(playout)) {
            count_late(leg);
            return;
        }
        // Distance in frame periods: 40 ms ahead at 20 ms per frame is 2. More than b_ units
        // cannot be buffered.
        const double ahead = (static_cast<double>(playout) - static_cast<double>(now)) / f_ns_;
        if (static_cast<std::uint64_t>(ahead) > b_) {
            count_early(leg);
            return;
        }
    }
    slot_end_size_ = 0xFFFFFFFFu;
    play_packet_init_common(now, q + 1, static_cast<std::uint64_t>(static_cast<double>(now) + f_ns_));
}

// Lays out all b_ units from the one under w_ onwards, each a period later than the one before,
// and enters state 3. It leaves the state unchanged when no whole unit fits.
void qvn_decap::play_packet_init_common(std::uint64_t now, std::uint32_t q1, std::uint64_t t_s)
{
    if (s_ > n_ || b_ == 0) {
        return;
    }
    const std::uint32_t k0 = (w_ % n_) / s_;
    for (std::uint32_t i = 0; i < b_; ++i) {
        block_info& u = blocks_[(k0 + i) % b_];
        u.arrival_time = static_cast<std::uint64_t>(static_cast<double>(t_s) + i * f_ns_);
        // Multiplying from the origin keeps half ticks: at 1501.5 ticks, i = 2 gives 3003, where
        // adding a truncated period twice would give 3002.
        u.rtp_timestamp = t0_ + static_cast<std::uint32_t>(i * p_ticks_);
        u.rx_rtp_timestamp = u.rtp_timestamp;
        // Exact for the first unit alone; fifo_end_pre replaces the value of each following unit
        // when it closes the one before.
        u.first_seq = q1;
        u.playout_time = arrival_mode_ ? u.arrival_time + static_cast<std::uint64_t>(l_ns_)
                                       : playout_of(u.rtp_timestamp, now);
    }
    d_ = static_cast<std::uint64_t>(static_cast<double>(blocks_[k0].playout_time) - f_ns_ + f_ns_ / s_);
    state_ = 3;
}

// Files one packet under its unit. Anything earlier than half a period before the current unit is
// late; anything beyond the reserved units is early.
void qvn_decap::play_packet_run(std::uint64_t, std::uint32_t leg, std::uint32_t ts, std::uint32_t q,
                                const std::uint8_t* h, const std::uint8_t* p, std::uint32_t z)
{
    block_info& u = unit_at(w_);
    if (cmp_u32(ts, u.rtp_timestamp - h_) < 0) {
        count_late(leg);
        return;
    }
    if (!reserved_) {
        count_early(leg);
        return;
    }
    // Units ahead of the current one, rounded to the nearest. With a period of 1800 and h_ = 900,
    // a timestamp 1800 ahead gives 2700 / 1800 = 1, and one 800 behind gives 100 / 1800 = 0.
    const std::uint32_t j = static_cast<std::uint32_t>(static_cast<std::uint32_t>(h_ + ts - u.rtp_timestamp) / p_ticks_);
    // Whole units reserved. Equal cursors mean a full ring here, because reserved_ was tested
    // above. With n_ = 8, s_ = 2, w_ = 6 and r_ = 2 it is 4 / 2 = 2.
    const std::uint32_t a = r_ != w_ ? ((r_ + n_ - w_) % n_) / s_ : n_ / s_;
    if (a <= j) {
        count_early(leg);
        return;
    }
    block_info& v = unit_at(static_cast<std::uint32_t>((w_ + static_cast<std::uint64_t>(s_) * j) % n_));
    if (v.closed != 0) {
        count_late(leg);
        return;
    }
    if (v.first_seq > q) {
        ++live_[kPacketLost + leg];
        ++error_events_;
        // Makes check_and_exec_reset look for a new time base at its next check.
        abnormal_ = 1;
        qvn::log(kCat, qvn::LogType::Info, "[%d](zir_anc_rx) %s() strm_id=%d: packet_lost add=1 total=%u eth_num=%u\n",
                 __LINE__, "play_packet_run", static_cast<int>(strm_id()), live_[kPacketLost + leg], leg);
        return;
    }
    // A unit holds at most 33 packets; more entries than the ring holds
    // would be overwritten before the unit closes. Such floods are counted
    // as out-of-place packets.
    if (v.leg_list[leg].size() >= depth_) {
        ++live_[kAbnormalSeq + leg];
        return;
    }
    ++v.leg_count[leg];
    v.rx_rtp_timestamp = ts;
    // Lowest number over both legs; the merge places packets relative to it.
    if (v.lowest_seq < 0 || cmp_u32(static_cast<std::uint32_t>(v.lowest_seq), q) > 0) {
        v.lowest_seq = q;
    }
    hitless_fifo& hf = hitless_[leg];
    std::uint8_t* e = hf.ring.get() + static_cast<std::size_t>(hf.write_index) * kEntrySize;
    // The payload may claim more than an entry keeps: keep what fits.
    const std::uint32_t kept = std::min(z, kAncRxPayloadBytes);
    // The packet is copied because comp_ is refilled before the unit closes. kEntryPayload is both
    // the number of header bytes copied and the offset of the payload in the entry.
    std::memcpy(e, h, kEntryPayload);
    std::memcpy(e + kEntryPayload, p, kept);
    // Clears the tail so that no bytes of the entry's previous packet remain.
    if (kept < kAncRxPayloadBytes) {
        std::memset(e + kEntryPayload + kept, 0, kAncRxPayloadBytes - kept);
    }
    put32(e + kEntrySizeField, kept);
    put32(e + kEntrySeqField, q);
    v.leg_list[leg].push_back(hf.write_index);
    hf.write_index = static_cast<std::uint16_t>((hf.write_index + 1u) % depth_);
    ++live_[kPushes + leg];
    ++live_[kOccupancy + leg];
}

// Reserves as many free slots as it can get ahead of w_. r_ moves after each success, so when the
// FIFO refuses, the next pass resumes at the same slot.
void qvn_decap::fifo_start()
{
    // Equal cursors can mean none or all; reserved_ tells them apart, and here all n_ slots are
    // held.
    if (reserved_ && r_ == w_) {
        return;
    }
    try {
        if (r_ < w_) {
            while (r_ < w_) {
                // The argument is the distance from w_, with n_ added because r_ has already
                // wrapped: r_ = 2, w_ = 6, n_ = 8 gives 4.
                rtp_fifo_->write_start_try_lock(r_ - w_ + n_);
                reserved_ = true;
                ++r_;
            }
        } else {
            while (r_ < n_) {
                rtp_fifo_->write_start_try_lock(r_ - w_);
                reserved_ = true;
                ++r_;
            }
            // Slots between 0 and w_ are left for the next call, which takes the other branch.
            if (r_ >= n_) {
                r_ = 0;
            }
        }
    } catch (const qvn_exception& e) {
        // These two codes are the normal end of the free slots; anything else goes to the caller.
        const auto code = static_cast<std::uint32_t>(e.num());
        if (code != QVN_ERR_SLOT_NOT_FREE && code != QVN_ERR_FIFO_BUSY) {
            throw qvn_exception(e.num(), e.check());
        }
    }
}

// At deadline d_, prepares the slot under w_. The first s_ - 1 slots of a unit merely advance the
// deadline, leaving time for more packets; the last one merges both legs into a gapless list and
// sets the unit up for its next turn.
void qvn_decap::fifo_end_pre(std::uint64_t now)
{
    if (!reserved_ || now < d_ || b_ == 0 || state_ != 3) {
        return;
    }
    block_info& u = unit_at(w_);
    if (subframe_ == 0) {
        rtp_fifo_->write_rtp_timestamp(u.rx_rtp_timestamp);
    }
    unit_end_pending_ = true;
    ++subframe_;
    if (subframe_ < s_) {
        // For a 20 ms period and 4 slots the deadline moves on by 5 ms.
        d_ += static_cast<std::uint64_t>(f_ns_ / s_);
        return;
    }
    subframe_ = 0;
    auto* slot = reinterpret_cast<anc_rx_slot*>(rtp_fifo_->get_write_ptr());
    slot->count = 0;
    std::memset(slot->lengths, 0, sizeof(std::uint16_t) * kAncRxMaxPackets);
    std::memset(slot->entries, 0, sizeof(qvn_media_anc_unit_t) * kAncRxMaxPackets);
    std::uint32_t lost = 0;
    block_info& next = unit_at(static_cast<std::uint32_t>((w_ + s_) % n_));
    std::uint32_t count = 0;
    // An empty unit passes its expected number on unchanged. How many packets are missing is not
    // known yet, so the gap shows in the next unit that has any.
    if (u.lowest_seq < 0) {
        next.first_seq = u.first_seq;
    } else {
        std::uint32_t base = static_cast<std::uint32_t>(u.lowest_seq);
        const std::uint32_t first = u.first_seq;
        if (first <= base) {
            // Expected 100, lowest seen 103: three packets are missing on both legs.
            lost = base - first;
        } else {
            qvn::log(kCat, qvn::LogType::Info,
                     "[%d](zir_anc_rx) %s() strm_id=%d: packet_lost seqnum_min=%lld seqnum_1st=%u rtp_timestamp=%u "
                     "rx_rtp_timestamp=%u index=%zu,%zu time=%llu,%llu,%llu",
                     __LINE__, "fifo_end_pre", static_cast<int>(strm_id()), static_cast<long long>(u.lowest_seq),
                     first, u.rtp_timestamp, u.rx_rtp_timestamp, u.leg_list[0].size(), u.leg_list[1].size(),
                     static_cast<unsigned long long>(now),
                     static_cast<unsigned long long>(util_conv_rtptime_to_tai(u.rtp_timestamp, 90000, now)),
                     static_cast<unsigned long long>(util_conv_rtptime_to_tai(u.rx_rtp_timestamp, 90000, now)));
            for (std::uint32_t leg = 0; leg < 2; ++leg) {
                for (std::uint16_t idx : u.leg_list[leg]) {
                    const std::uint8_t* e = hitless_[leg].ring.get() + static_cast<std::size_t>(idx) * kEntrySize;
                    qvn::log(kCat, qvn::LogType::Default, "[%d](zir_anc_rx) -> eth_num=%u seqnum=%u size=%u\n",
                             __LINE__, leg, get32(e + kEntrySeqField), get32(e + kEntrySizeField));
                }
            }
            lost += first - base;
            // With base raised to first, lower numbers wrap when base is subtracted and fail the
            // range test below: 98 - 100 is 4294967294.
            base = first;
            u.lowest_seq = first;
        }
        std::array<bool, kAncRxMaxPackets> filled{};
        std::int64_t highest = -1;
        std::uint32_t highest_seq = base;
        for (std::uint32_t leg = 0; leg < 2; ++leg) {
            for (std::uint16_t idx : u.leg_list[leg]) {
                ++live_[kTakes + leg];
                if (live_[kOccupancy + leg] > 0) {
                    --live_[kOccupancy + leg];
                }
                const std::uint8_t* e = hitless_[leg].ring.get() + static_cast<std::size_t>(idx) * kEntrySize;
                const std::uint32_t seq = get32(e + kEntrySeqField);
                const std::uint32_t x = seq - base;
                if (x >= kAncRxMaxPackets) {
                    ++live_[kAbnormalSeq + leg];
                    qvn::log(kCat, qvn::LogType::Info,
                             "[%d](zir_anc_rx) %s() strm_id=%d: abnormal_seqnum add=1 total=%u eth_num=%u\n", __LINE__,
                             "fifo_end_pre", static_cast<int>(strm_id()), live_[kAbnormalSeq + leg], leg);
                    continue;
                }
                if (filled[x]) {
                    continue;  // leg 0 came first, or a repeated packet
                }
                filled[x] = true;
                if ((e[0] >> 5) & 1) {
                    ++live_[kPBit];
                }
                if ((e[0] >> 4) & 1) {
                    ++live_[kXBit];
                }
                const std::uint32_t kept = get32(e + kEntrySizeField);
                // A length needs both of its bytes; shorter payloads count as length 0.
                std::uint32_t length = kept >= 2 ? be16(e + kEntryPayload) : 0;
                // The wire's Length field is bounded by what the entry holds
                // behind the 6 header bytes.
                const std::uint32_t room = kept > kAncPayloadHeader ? kept - kAncPayloadHeader : 0;
                length = std::min(length, room);
                slot->entries[x].anc_count = kept > 2 ? e[kEntryPayload + 2] : 0;
                slot->entries[x].field = kept > 3 ? static_cast<std::uint32_t>(e[kEntryPayload + 3] >> 6) : 0;
                // Points into the ring without copying. The data stays valid until that leg has
                // stored about depth_ more packets, so depth_ sets how long a reader may take.
                slot->entries[x].payload = const_cast<std::uint8_t*>(e + kEntryPayload);
                slot->lengths[x] = static_cast<std::uint16_t>(length);
                if (static_cast<std::int64_t>(x) > highest) {
                    highest = x;
                    highest_seq = seq;
                }
            }
            u.leg_list[leg].clear();
        }
        count = static_cast<std::uint32_t>(highest + 1);
        // Closes holes so that readers see consecutive entries in sequence order. With places 0
        // and 2 filled, place 2 moves to 1, count falls from 3 to 2 and lost rises by 1. pos does
        // not advance after a move, as the entry moved in may be a hole too.
        for (std::uint32_t pos = 0; pos < count;) {
            if (filled[pos]) {
                ++pos;
                continue;
            }
            for (std::uint32_t m = pos; m + 1 < count; ++m) {
                slot->entries[m] = slot->entries[m + 1];
                slot->lengths[m] = slot->lengths[m + 1];
                filled[m] = filled[m + 1];
            }
            slot->entries[count - 1] = {};
            slot->lengths[count - 1] = 0;
            filled[count - 1] = false;
            --count;
            ++lost;
        }
        // The next unit is expected to continue after the highest number stored here, so packets
        // missing at the end of this unit are counted when the next one closes.
        next.first_seq = (highest >= 0 ? highest_seq : base) + 1;
    }
    u.leg_list[0].clear();
    u.leg_list[1].clear();
    slot->count = static_cast<std::uint8_t>(count);
    u.stored_count = count;
    u.lowest_seq = -1;
    const qvn_read_status_t status{count, lost};
    rtp_fifo_->write_status(&status);
    // Counts consecutive empty units; one that holds packets sets it back to 0.
    empty_units_ = u.stored_count != 0 ? 0 : empty_units_ + 1;
    live_[kDelivered] += count;
    live_[kHitlessLost] += lost;
    if (lost != 0) {
        qvn::log(kCat, qvn::LogType::Info, "[%d](zir_anc_rx) %s() strm_id=%d: hitless_lost add=%u total=%u\n", __LINE__,
                 "fifo_end_pre", static_cast<int>(strm_id()), lost, live_[kHitlessLost]);
    }
    for (std::uint32_t leg = 0; leg < 2; ++leg) {
        if (ip_conf_ == nullptr || ip_conf_->enabled[leg] == 0) {
            continue;
        }
        // Losses of a single leg are counted even if the other leg supplied the packet: 3 stored,
        // 1 lost and 2 arrivals on this leg make 2 missing.
        live_[kReceived + leg] += u.leg_count[leg];
        // A leg that delivered a packet twice has more arrivals than the
        // unit has places; that is no loss, and must not wrap the counter.
        const std::uint32_t expected = lost + u.stored_count;
        const std::uint32_t missing = expected > u.leg_count[leg] ? expected - u.leg_count[leg] : 0;
        live_[kPacketLost + leg] += missing;
        if (missing != 0) {
            qvn::log(kCat, qvn::LogType::Info,
                     "[%d](zir_anc_rx) %s() strm_id=%d: packet_lost add=%u total=%u eth_num=%u\n", __LINE__,
                     "fifo_end_pre", static_cast<int>(strm_id()), missing, live_[kPacketLost + leg], leg);
        }
        u.leg_count[leg] = 0;
    }
    u.stored_count = 0;
    u.rtp_timestamp = t0_ + static_cast<std::uint32_t>(p_ticks_ * static_cast<double>(completed_ + b_));
    u.rx_rtp_timestamp = u.rtp_timestamp;
    block_info& after = unit_at(static_cast<std::uint32_t>((w_ + s_) % n_));
    if (!arrival_mode_) {
        u.playout_time = playout_of(u.rtp_timestamp, now);
    } else {
        // In arrival mode the following unit plays one period after this one. Clearing
        // arrival_time below makes later rounds build on playout_time instead of the initial
        // arrival estimate.
        after.playout_time = static_cast<std::uint64_t>(f_ns_) +
                             (u.arrival_time != 0 ? u.arrival_time + static_cast<std::uint64_t>(l_ns_) : u.playout_time);
    }
    u.arrival_time = 0;
    ++completed_;
    d_ = static_cast<std::uint64_t>(static_cast<double>(after.playout_time) - f_ns_ + f_ns_ / s_);
    set_cuda_strm_to_rtp_fifo();
    // play_packet_run refuses packets for a unit marked this way; fifo_end removes the mark.
    u.closed = 1;
}

void qvn_decap::fifo_end(std::uint64_t)
{
    try {
        rtp_fifo_->write_end(slot_end_size_);
    } catch (const qvn_exception& e) {
        throw qvn_exception(e.num(), e.check());
    }
    // Done before w_ moves, while unit_at(w_) is still the merged unit. subframe_ is 0 after the
    // last slot of a unit.
    if (subframe_ == 0) {
        unit_at(w_).closed = 0;
    }
    w_ = (w_ + 1) % n_;
    // w_ has caught up with r_, so no reserved slot is left.
    if (w_ == r_) {
        reserved_ = false;
    }
    // Reached when write_end succeeded; an exception leaves the flag set for a retry.
    unit_end_pending_ = false;
}

// About every 30 ms, restarts synchronisation if the latest units were empty or a packet arrived
// below its unit's expected number. The first call after a restart merely arms the timer.
void qvn_decap::check_and_exec_reset(std::uint64_t now)
{
    if (next_reset_check_ == 0) {
        next_reset_check_ = now + kResetCheckNs;
        return;
    }
    if (now < next_reset_check_) {
        return;
    }
    if (empty_units_ == 0 && abnormal_ == 0) {
        next_reset_check_ = now + kResetCheckNs;
        return;
    }
    // A reset clears subframe_, so it waits for a unit boundary. The timer is not moved, and the
    // next pass tries again.
    if (subframe_ != 0) {
        return;
    }
    ++live_[kResets];
    qvn::log(kCat, qvn::LogType::Info, "[%d](zir_anc_rx) %s() strm_id=%d: reset lost=%u abnormal=%u\n", __LINE__,
             "check_and_exec_reset", static_cast<int>(strm_id()), empty_units_, abnormal_);
    init_param_for_running();
}

// Adds the live counters to the snapshot. It gives up at once if the lock is taken, so the receive
// loop is not held up by a status reader.
bool qvn_decap::status_copy_and_clear()
{
    if (status_lock_.exchange(true, std::memory_order_acquire)) {
        return false;
    }
    if (++copy_periods_ >= kCopyPeriods) {
        snapshot_[kErrorWindow] = error_events_ != 0 ? 1 : 0;
        copy_periods_ = 0;
        error_events_ = 0;
    }
    for (std::size_t i = 0; i < live_.size(); ++i) {
        // Occupancy is a level, not an increment, and is copied below; the error flag was set
        // above, and the active word is built in get_status.
        if (i == kOccupancy || i == kOccupancy + 1 || i == kErrorWindow || i == kActive) {
            continue;
        }
        snapshot_[i] += live_[i];
        live_[i] = 0;
    }
    snapshot_[kOccupancy] = live_[kOccupancy];
    snapshot_[kOccupancy + 1] = live_[kOccupancy + 1];
    status_lock_.store(false, std::memory_order_release);
    return true;
}

// Waits for the lock, unlike the copy in the receive loop, and returns totals gathered since the
// last clearing call.
void qvn_decap::get_status(qvn_capsulation_status& status, bool clear)
{
    while (status_lock_.exchange(true, std::memory_order_acquire)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (std::size_t i = 0; i < snapshot_.size(); ++i) {
        status.words[i] = snapshot_[i];
    }
    // Read from the flags directly, so it is current and not up to a copy period old. Leg 0 fills
    // the low byte, leg 1 the next.
    status.words[kActive] = static_cast<std::uint32_t>(active_flags_[0].load()) |
                            static_cast<std::uint32_t>(active_flags_[1].load()) << 8;
    if (clear) {
        for (std::size_t i = 0; i < snapshot_.size(); ++i) {
            // The error flag and the occupancy describe a present state, so clearing the totals
            // leaves them as they are.
            if (i != kErrorWindow && i != kOccupancy && i != kOccupancy + 1) {
                snapshot_[i] = 0;
            }
        }
    }
    status_lock_.store(false, std::memory_order_release);
}
