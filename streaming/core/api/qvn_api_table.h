#pragma once
// Inside the stream-id layer: the table of 512 ids and the helpers its
// functions share.
//
// Locking rule: every field of an entry is guarded by the entry's own
// mutex, which lives as long as the process (an id that is deleted and
// created again keeps it, so that a thread still waiting on it is never
// left on a destroyed mutex). Changes of the coordination flags are
// announced on the entry's condition variable. A select waits in the
// handle layer without the mutex while `select_in_progress` is set; anyone
// who destroys or replaces the handle (reconfiguration, delete) first
// drains that select. `generation` changes with every create and delete,
// so a waiter from an earlier use of the id notices the id went away.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "streaming/core/api/qvn_stream_api.h"

namespace qvn::api {

inline constexpr int kMaxIds = QVN_STREAM_ID_MAX;
inline constexpr int kSliceMs = 20;
inline constexpr std::uint32_t kAncSlot = QVN_ANC_SLOT_BYTES;
inline constexpr std::uint32_t kAncUnits = QVN_ANC_MAX_RTP_PACKETS;
inline constexpr std::uint32_t kAncPerUnit = QVN_ANC_MAX_PACKETS_PER_RTP;
inline constexpr std::uint32_t kAncHeader = 6;  // RFC 8331 header after the extended sequence number
inline constexpr std::uint32_t kAncPointerBuffer = 16384;

// The ancillary work area of one id, allocated once per media configuration.
struct AncWork {
    AncWork(bool receive, bool formatMode);
    ~AncWork();
    AncWork(const AncWork&) = delete;
    AncWork& operator=(const AncWork&) = delete;

    bool receive;
    bool formatMode;
    // Unit record (application form) and its sizes.
    std::array<qvn_media_anc_unit_t, kAncUnits> units{};
    std::array<std::uint16_t, kAncUnits> unitSizes{};
    qvn_media_anc_t unit{};
    qvn_media_anc_size_t unitSize{};
    // Capacity of each unit entry (32 x 512 bytes), handed to reads as their limit.
    std::array<std::uint16_t, kAncUnits> capSizes{};
    qvn_media_anc_size_t capacity{};
    // Second unit record: send, payloads behind their header; receive,
    // payloads with the header skipped, ready to parse.
    std::array<qvn_media_anc_unit_t, kAncUnits> units2{};
    std::array<std::uint16_t, kAncUnits> unitSizes2{};
    qvn_media_anc_t unit2{};
    qvn_media_anc_size_t unitSize2{};
    // Packet buffers of 512 bytes behind the two unit records.
    std::vector<std::uint8_t> buffers;
    std::vector<std::uint8_t> buffers2;
    // Format mode: the packing set (send) or the parsed groups (receive).
    qvn_media_anc_t packSet{};
    qvn_media_anc_size_t packSize{};
    qvn_media_anc_size_t packCapacity{};
    qvn_media_anc_format_t* groups = nullptr;  // receive: kAncUnits groups of kAncPerUnit records
    std::array<qvn_media_anc_format_t, kAncUnits> sendGroups{};
    std::vector<std::uint8_t> pointerBuffer;   // receive by pointer: kAncPointerBuffer bytes
};

struct strm_table {
    bool in_use = false;
    bool deleting = false;
    std::uint64_t generation = 0;
    qvn_io_type_t io_type = QVN_IO_SEND;
    qvn_media_type_t media_type = QVN_MEDIA_VIDEO;
    qvn_handle_t handle = nullptr;
    qvn_sys_conf_t sys = {};
    qvn_media_format_t media = {};
    qvn_media_option_t options = {};
    bool anyOptions = false;  // the last media configuration came with options
    bool jpegxs = false;
    std::unique_ptr<AncWork> anc;
    std::uint32_t rx_rtp_timestamp = 0;
    qvn_read_status_t rx_status = {};
    bool unit_pending = false;
    bool reconfiguring = false;
    bool configured = false;
    bool select_enabled = false;
    bool select_in_progress = false;
    bool started = false;
    std::uint32_t nmos_state = 0;
    std::mutex mutex;
    std::condition_variable cv;

    // The id is usable by a new call.
    bool usable() const { return in_use && !deleting; }
    bool formatMode() const { return (options.value[0] & 0xFFu) != 0; }
    bool readsByPointer() const { return io_type == QVN_IO_RECEIVE && sys.read_by_pointer != 0; }
    bool passThrough() const { return media_type == QVN_MEDIA_VIDEO && !jpegxs && media.video.format == 2; }
    // Buffers of one video or audio unit: two for two-buffer pass-through video.
    int bufferCount() const { return passThrough() && media.video.two_buffer != 0 ? 2 : 1; }
};

// What a select needs of its id, taken under the id's mutex for the time
// the select runs without it.
struct SelectView {
    qvn_handle_t handle = nullptr;
    qvn_media_type_t mediaType = QVN_MEDIA_VIDEO;
    bool passThrough = false;
    int buffers = 1;
    std::uint32_t maxUnitSize = 0;
    bool readsByPointer = false;
};

// The entry of `id` (1 to 512), or null.
strm_table* entryOf(int id);

using Lock = std::unique_lock<std::mutex>;

// Runs `work(entry, lock)` with the entry's mutex held, after checking the
// id (QVN_ERR_BAD_ID); every failure becomes a result code.
template <class Work>
qvn_result_t withId(int id, Work&& work) noexcept;

// Waits in the stream-id layer's 20-ms slices around `call(view)`, which
// runs the handle layer's select without the mutex. `lock` holds the
// entry's mutex on entry and on return.
template <class Call>
qvn_result_t selectLoop(strm_table& e, Lock& lock, int timeout_ms, Call&& call);

// Sets the state of the NMOS locks and drains a running select.
qvn_result_t nmosConfLock(strm_table& e, Lock& lock, std::uint64_t generation);

}  // namespace qvn::api

// ---- template definitions

#include <chrono>

#include "streaming/core/frame/qvn_exception.h"

namespace qvn::api {

template <class Work>
qvn_result_t withId(int id, Work&& work) noexcept
{
    return qvn::guard([&]() -> qvn_result_t {
        strm_table* e = entryOf(id);
        if (e == nullptr) {
            return QVN_ERR_BAD_ID;
        }
        Lock lock(e->mutex);
        if (!e->usable()) {
            return QVN_ERR_BAD_ID;
        }
        return work(*e, lock);
    });
}

template <class Call>
qvn_result_t selectLoop(strm_table& e, Lock& lock, int timeout_ms, Call&& call)
{
    const std::uint64_t generation = e.generation;
    auto gone = [&]() { return !e.usable() || e.generation != generation; };
    int elapsed = 0;
    for (;;) {
        if (gone()) {
            return QVN_ERR_BAD_ID;
        }
        e.cv.wait_for(lock, std::chrono::milliseconds(kSliceMs),
                      [&]() { return gone() || !e.select_enabled || e.nmos_state != 0 || e.started; });
        if (gone()) {
            return QVN_ERR_BAD_ID;
        }
        qvn_result_t result;
        if (!e.select_enabled) {
            return QVN_ERR_SELECT_ENDED;
        }
        if (e.nmos_state != 0) {
            return QVN_ERR_NMOS_PENDING;
        }
        if (!e.started) {
            result = QVN_ERR_TIMEOUT;
        } else {
            e.select_in_progress = true;
            SelectView view;
            view.handle = e.handle;
            view.mediaType = e.media_type;
            view.passThrough = e.passThrough();
            view.buffers = e.bufferCount();
            view.maxUnitSize = e.media.video.max_unit_size;
            view.readsByPointer = e.readsByPointer();
            lock.unlock();
            result = call(view);
            lock.lock();
            e.select_in_progress = false;
            e.cv.notify_all();
            if (e.reconfiguring || e.deleting) {
                // The handle was drained for a reconfiguration or a delete:
                // this slice does not count, and the loop resumes on the new
                // handle (or finds the id gone).
                e.cv.wait(lock, [&]() { return !e.reconfiguring && !e.deleting; });
                continue;
            }
            if (e.nmos_state != 0) {
                result = QVN_ERR_NMOS_PENDING;
            }
        }
        if (result != QVN_ERR_TIMEOUT) {
            return result;
        }
        if (timeout_ms < 0) {
            continue;
        }
        elapsed += kSliceMs;
        if (elapsed >= timeout_ms) {
            return QVN_ERR_TIMEOUT;
        }
    }
}

}  // namespace qvn::api
