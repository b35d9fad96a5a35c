// The stream-id layer: ids 1 to 512, their allocation and release, the
// conversion of the older configuration records into the handle layer's,
// and the simple per-id operations.

#include <cstring>

#include "streaming/core/api/qvn_api_table.h"

namespace qvn::api {

namespace {

// Id n lives at index n - 1. The array has static storage, so a pointer to an entry stays valid
// across delete and create; what changes is the entry's content, which is guarded by the entry's
// own mutex.
strm_table g_strm_table_array[kMaxIds];

}  // namespace

// Takes no lock. Ids 0 and kMaxIds + 1 give null, so callers must test the result before they lock
// the entry.
strm_table* entryOf(int id)
{
    if (id < 1 || id > kMaxIds) {
        return nullptr;
    }
    return &g_strm_table_array[id - 1];
}

AncWork::AncWork(bool receiveSide, bool format) : receive(receiveSide), formatMode(format)
{
    // These records point into the object's own storage, so a copied AncWork would still point at
    // the original's arrays. convert keeps the object behind a unique_ptr.
    unit.units = units.data();
    unitSize.count = 0;
    unitSize.sizes = unitSizes.data();
    capSizes.fill(static_cast<std::uint16_t>(kAncSlot));
    capacity.count = static_cast<std::uint8_t>(kAncUnits);
    capacity.sizes = capSizes.data();
    unit2.units = units2.data();
    unitSize2.sizes = unitSizes2.data();
    if (receive || formatMode) {
        // One block holds all unit slots: unit i starts at byte i * kAncSlot, so unit 2 starts at
        // 2 * kAncSlot. The payload pointers go straight into the block, so it must not be resized
        // while the object lives.
        buffers.assign(kAncUnits * kAncSlot, 0);
        for (std::uint32_t i = 0; i < kAncUnits; ++i) {
            units[i].payload = &buffers[i * kAncSlot];
        }
    }
    if (!receive && formatMode) {
        buffers2.assign(kAncUnits * kAncSlot, 0);
        for (std::uint32_t i = 0; i < kAncUnits; ++i) {
            units2[i].payload = &buffers2[i * kAncSlot];
        }
        // Packed units never exceed what one RTP payload of ANC data holds.
        const qvn_result_t r = qvn_init_anc_tx_packet(&packSet, &packSize, &packCapacity,
                                                      static_cast<std::uint8_t>(kAncUnits),
                                                      static_cast<std::uint16_t>(QVN_ANC_UNIT_MAX_BYTES));
        if (r != QVN_SUCCESS) {
            // The destructor does not run when a constructor throws; the members already built
            // release themselves. The guard around convert turns the exception into a result code
            // for the caller of qvn_set_media_conf.
            qvn_throw(r, 410);
        }
    }
    if (receive && formatMode) {
        // The parse set reads the received payloads in place (external
        // buffers); its sizes bound every parse.
        const qvn_result_t r =
            qvn_init_anc_rx_packet(&packSet, &packSize, &packCapacity, &groups, static_cast<std::uint8_t>(kAncUnits),
                                   static_cast<std::uint8_t>(kAncPerUnit), 0, true);
        if (r != QVN_SUCCESS) {
            qvn_throw(r, 411);
        }
    }
    if (receive) {
        pointerBuffer.assign(kAncPointerBuffer, 0);
    }
}

AncWork::~AncWork()
{
    // The conditions repeat those of the constructor, so receive and formatMode must keep their
    // values for the object's whole life; otherwise the wrong deinit function would run on
    // packSet.
    if (!receive && formatMode) {
        qvn_deinit_anc_tx_packet(&packSet, &packSize, &packCapacity);
    }
    if (receive && formatMode) {
        qvn_deinit_anc_rx_packet(&packSet, &packSize, &packCapacity, &groups, true);
    }
}

namespace {

// The CPU core of a system record mapped as qvn_open maps its bind core.
int mapCore(int core)
{
    // Swaps the meanings of 0 and -1: 0 (no binding) becomes -1, -1 (core 0) becomes 0, and 3
    // stays 3.
    return core == 0 ? -1 : core == -1 ? 0 : core;
}

// Runs with the entry's mutex held, and resets the entry so that nothing from the id's previous
// use shows through.
void clearForUse(strm_table& e, qvn_io_type_t io, qvn_media_type_t media)
{
    e.in_use = true;
    e.deleting = false;
    // Both creation and deletion advance the generation, so a value remembered before either one
    // no longer matches, even if the id is in use again.
    ++e.generation;
    e.io_type = io;
    e.media_type = media;
    e.handle = nullptr;
    e.sys = {};
    e.media = {};
    e.options = {};
    e.anyOptions = false;
    e.jpegxs = false;
    e.anc.reset();
    e.rx_rtp_timestamp = 0;
    e.rx_status = {};
    e.unit_pending = false;
    e.reconfiguring = false;
    e.configured = false;
    e.select_enabled = false;
    e.select_in_progress = false;
    e.started = false;
    e.nmos_state = 0;
    e.cv.notify_all();
}

// Waits until no select runs in the handle layer on the entry's handle,
// releasing one that waits there.
void drainSelect(strm_table& e, Lock& lock)
{
    if (!e.select_in_progress) {
        return;
    }
    // Disabling select comes before the wait, because a select blocked in the handle layer might
    // otherwise not return and the wait below would not end.
    if (e.handle != nullptr) {
        qvn_enable_select_v1(e.handle, false);
    }
    // The wait gives up the lock while it sleeps, so other calls can change the entry. Callers
    // must read fields such as the handle again afterwards.
    e.cv.wait(lock, [&]() { return !e.select_in_progress; });
}

// What the handle layer is given for one media configuration of the id.
struct HandleConf {
    // A union: convert fills the member that mediaType selects. Plain video and JPEG XS both use
    // the video member.
    qvn_media_conf_t media = {};
    qvn_media_type_t mediaType = QVN_MEDIA_VIDEO;
    std::uint32_t divide = 0;
    std::uint32_t audioBlock = 0;
    qvn_cpu_affinity_t cpu = {};
    qvn_allocation_t allocation = {};
};

std::uint32_t interlaceOf(const qvn_media_format_video_t& v)
{
    // Relies on the enumeration's order, with the three interlaced rates at 0 to 2. For example
    // 50P (3) gives 0, while 59.94I gives 1, or 2 when field_order is set.
    if (v.frame_rate > QVN_FRAME_RATE_60I) {
        return 0;
    }
    return v.field_order != 0 ? 2 : 1;
}

// Steps 3 to 5 of a media configuration: slot counts, direction and the
// handle-layer records. May set the id's JPEG XS flag.
qvn_result_t convert(strm_table& e, HandleConf& out)
{
    // A reference, not a copy: the default slot counts written below stay in the entry, where
    // makeHandle passes them on and qvn_get_media_conf reports them.
    qvn_sys_conf_t& sys = e.sys;
    const qvn_media_format_video_t& v = e.media.video;
    std::uint32_t a = sys.slot_count[0];
    std::uint32_t b = sys.slot_count[1];
    if (e.media_type != QVN_MEDIA_ANC) {
        // Pass-through video falls back to 10 slots, other video and audio to 4. ANC skips this
        // block, so its zero counts are passed on as zeros.
        const std::uint32_t fallback = e.media_type == QVN_MEDIA_VIDEO && v.format == 2 ? 10 : 4;
        if (sys.slot_count[0] == 0) {
            sys.slot_count[0] = fallback;
        }
        if (sys.slot_count[1] == 0) {
            sys.slot_count[1] = fallback;
        }
        a = sys.slot_count[0];
        b = sys.slot_count[1];
        // Uncompressed video with a divide count gets that many times the slots. With 4 slots and
        // a divide count of 3, a and b become 12, while the entry's own slot_count stays 4.
        if (e.media_type == QVN_MEDIA_VIDEO && v.format == 0 && e.options.value[0] != 0) {
            a *= e.options.value[0];
            b *= e.options.value[0];
        }
    }
    const int core = mapCore(sys.cpu_core);
    if (e.io_type == QVN_IO_SEND) {
        out.cpu = qvn_cpu_affinity_t{{core, 0}};
        // A send stream takes its third count from slot_count[3]; slot_count[2] is passed on for
        // receive streams only.
        out.allocation = qvn_allocation_t{{a, b, sys.slot_count[3], 0}};
    } else if (e.io_type == QVN_IO_RECEIVE) {
        out.cpu = qvn_cpu_affinity_t{{core, -1}};
        out.allocation = qvn_allocation_t{{a, b, sys.slot_count[2], sys.slot_count[3]}};
    } else {
        // claim stores the direction unchecked, and a C caller can pass any 32-bit value, so an
        // unknown direction is refused here.
        return QVN_ERR_BAD_ARGUMENT;
    }

    switch (e.media_type) {
    case QVN_MEDIA_ANC: {
        if (e.formatMode() && e.readsByPointer()) {
            return QVN_ERR_NOT_SUPPORTED;
        }
        // The old work object goes before the new one is built. If the allocation throws, the
        // entry is left with none, and no pending unit refers to freed buffers.
        e.anc.reset();
        e.unit_pending = false;
        e.anc = std::make_unique<AncWork>(e.io_type == QVN_IO_RECEIVE, e.formatMode());
        out.media.anc.frame_rate = e.media.anc.frame_rate;
        out.mediaType = QVN_MEDIA_ANC;
        return QVN_SUCCESS;
    }
    case QVN_MEDIA_AUDIO: {
        const qvn_media_format_audio_t& au = e.media.audio;
        // Both sides share value0 and the channel count. The network side takes its last two
        // values from the media record, the application side from options 1 and 2.
        out.media.audio.network = qvn_audio_caps_t{au.value0, au.channels, {0, 0, 0}, au.value1, au.value2};
        out.media.audio.app = qvn_audio_caps_t{au.value0, au.channels, {0, 0, 0}, e.options.value[1], e.options.value[2]};
        out.mediaType = QVN_MEDIA_AUDIO;
        out.audioBlock = e.options.value[0];
        return QVN_SUCCESS;
    }
    case QVN_MEDIA_VIDEO: {
        // Maps the older numbering to the handle layer's: 0 stays 0, 2 becomes 4, and compressed
        // video goes by its kind, where 0 becomes 2 while 1 and 3 keep their numbers.
        std::uint32_t format = 0;
        switch (v.format) {
        case 0:
            format = 0;
            break;
        case 2:
            format = 4;
            break;
        case 1:
            if (v.compressed_kind == 1 || v.compressed_kind == 3) {
                format = v.compressed_kind;
            } else if (v.compressed_kind == 0) {
                format = 2;
            } else {
                return QVN_ERR_NOT_SUPPORTED;
            }
            break;
        default:
            return QVN_ERR_NOT_SUPPORTED;
        }
        // What counts is whether an options record was passed, not what it holds: compressed video
        // with an all-zero record still takes the ordinary video path.
        if (v.format == 1 && !e.anyOptions) {
            e.jpegxs = true;
        }
        qvn_video_rtp_caps_v1_t& rtp = out.media.video.rtp;
        if (e.jpegxs) {
            rtp.format = v.jpegxs_format;
            rtp.frame_rate = v.frame_rate;
            rtp.resolution = v.resolution;
            // Unlike interlaceOf, this ignores field_order: an interlaced rate gives 1 in either
            // case.
            rtp.interlace = v.frame_rate <= QVN_FRAME_RATE_60I ? 1 : 0;
            out.mediaType = QVN_MEDIA_JPEGXS;
            return QVN_SUCCESS;
        }
        // Option 0 is the divide count and option 1 the application format; a configuration may
        // use one of them, not both.
        if (e.options.value[0] != 0 && e.options.value[1] != 0) {
            return QVN_ERR_BAD_ARGUMENT;
        }
        rtp.format = format;
        rtp.frame_rate = v.frame_rate;
        rtp.resolution = v.resolution;
        rtp.two_buffer = v.two_buffer;
        rtp.max_unit_size = v.max_unit_size;
        rtp.card_param = v.card_param;
        rtp.bits_per_pixel = v.bits_per_pixel;
        rtp.interlace = interlaceOf(v);
        out.media.video.app = qvn_video_app_caps_v1_t{static_cast<qvn_video_app_format_t>(e.options.value[1]),
                                                      v.frame_rate, v.resolution};
        out.mediaType = QVN_MEDIA_VIDEO;
        out.divide = e.options.value[0];
        return QVN_SUCCESS;
    }
    default:
        return QVN_ERR_BAD_ARGUMENT;
    }
}

// Step 6: a new handle for the id; on a failure it is deleted again.
qvn_result_t makeHandle(strm_table& e, int id, const HandleConf& c)
{
    // The handle stays local until every setter has succeeded, so the entry never refers to a
    // half-configured one.
    qvn_handle_t handle = nullptr;
    qvn_result_t r = qvn_create_v1(static_cast<std::uint32_t>(id), &handle, e.io_type, c.mediaType, e.sys.memory_mode,
                                   &c.cpu, &c.allocation, e.sys.stream_flag != 0);
    if (r != QVN_SUCCESS) {
        return r;
    }
    // Both this setter and the audio one run for every media type; convert leaves at 0 the value
    // that does not apply.
    r = qvn_set_mbit_divide_mode(handle, c.divide);
    if (r == QVN_SUCCESS) {
        r = qvn_set_audio_block_time(handle, c.audioBlock);
    }
    if (r == QVN_SUCCESS) {
        r = qvn_set_sys_conf(handle, &e.sys);
    }
    if (r == QVN_SUCCESS) {
        r = qvn_set_media_conf_v1(handle, &c.media);
    }
    if (r != QVN_SUCCESS) {
        qvn_delete_v1(handle);
        return r;
    }
    e.handle = handle;
    return QVN_SUCCESS;
}

// The test of in_use and the claim happen under one lock. An id already in use gives
// QVN_ERR_TABLE_FULL, also when the caller asked for that id by number.
qvn_result_t claim(int id, qvn_io_type_t io, qvn_media_type_t media)
{
    strm_table* e = entryOf(id);
    if (e == nullptr) {
        return QVN_ERR_BAD_ID;
    }
    Lock lock(e->mutex);
    if (e->in_use) {
        return QVN_ERR_TABLE_FULL;
    }
    clearForUse(*e, io, media);
    return QVN_SUCCESS;
}

}  // namespace

}  // namespace qvn::api

using namespace qvn::api;

extern "C" {

qvn_result_t qvn_create(int* id, qvn_io_type_t io, qvn_media_type_t media)
{
    return qvn::guard([&]() -> qvn_result_t {
        if (id == nullptr) {
            return QVN_ERR_BAD_ARGUMENT;
        }
        *id = -1;
        // Each entry is claimed under its own mutex, so two creators never
        // get the same id.
        for (int candidate = 1; candidate <= kMaxIds; ++candidate) {
            // Tries ids in ascending order, so the lowest free one wins: with 1 and 3 taken, the
            // result is 2. When all are taken, the caller's id stays -1.
            if (claim(candidate, io, media) == QVN_SUCCESS) {
                *id = candidate;
                return QVN_SUCCESS;
            }
        }
        return QVN_ERR_TABLE_FULL;
    });
}

qvn_result_t qvn_create_with_id(int id, qvn_io_type_t io, qvn_media_type_t media)
{
    return qvn::guard([&]() { return claim(id, io, media); });
}

qvn_result_t qvn_delete(int id)
{
    return withId(id, [&](strm_table& e, Lock& lock) -> qvn_result_t {
        // A select running on the id leaves the handle layer before the
        // handle goes; waiters of every kind wake and find the id gone.
        e.deleting = true;
        e.cv.notify_all();
        drainSelect(e, lock);
        // The handle is taken from the entry only after the drain, since the drain needs it to
        // release a waiting select.
        qvn_handle_t handle = e.handle;
        e.handle = nullptr;
        e.anc.reset();
        e.unit_pending = false;
        e.in_use = false;
        e.deleting = false;
        e.configured = false;
        e.started = false;
        ++e.generation;
        e.cv.notify_all();
        // An id that was created but never configured has no handle, and deleting it succeeds.
        return handle != nullptr ? qvn_delete_v1(handle) : QVN_SUCCESS;
    });
}

qvn_result_t qvn_set_media_conf(int id, const qvn_sys_conf_t* sys, const qvn_media_format_t* media,
                                const qvn_media_option_t* options)
{
    return withId(id, [&](strm_table& e, Lock& lock) -> qvn_result_t {
        if (media == nullptr) {
            return QVN_ERR_BAD_ARGUMENT;
        }
        const bool wasConfigured = e.configured;
        if (wasConfigured) {
            if (e.select_in_progress) {
                // Set before the drain gives up the lock, so that threads running meanwhile can
                // see that the handle is being replaced. Both the success path and fail clear it
                // again.
                e.reconfiguring = true;
                drainSelect(e, lock);
            }
            // Tested after the drain, because the entry may have changed while the lock was
            // released.
            if (e.handle != nullptr) {
                qvn_stop_v1(e.handle);
                qvn_delete_v1(e.handle);
                e.handle = nullptr;
            }
        }
        // The id stays allocated but unconfigured, so the next call takes the first-time path.
        // Waiters are woken to look at the new state.
        auto fail = [&](qvn_result_t r) {
            e.handle = nullptr;
            e.configured = false;
            e.reconfiguring = false;
            e.cv.notify_all();
            return r;
        };
        // A missing system record counts as all zeros, which means no core binding and, for video
        // and audio, the default slot counts.
        e.sys = sys != nullptr ? *sys : qvn_sys_conf_t{};
        e.media = *media;
        e.options = options != nullptr ? *options : qvn_media_option_t{};
        e.anyOptions = options != nullptr;
        HandleConf conf;
        // convert can throw while it builds the ANC work. Catching that here lets fail run; an
        // exception that left the lambda would skip it and leave reconfiguring set.
        qvn_result_t r = qvn::guard([&]() { return convert(e, conf); });
        if (r != QVN_SUCCESS) {
            return fail(r);
        }
        r = makeHandle(e, id, conf);
        if (r != QVN_SUCCESS) {
            return fail(r);
        }
        if (wasConfigured) {
            // The new handle knows nothing of the old one's select setting, so the remembered one
            // is applied to it before waiters are woken.
            if (e.select_enabled) {
                qvn_enable_select_v1(e.handle, true);
            }
            e.reconfiguring = false;
            e.cv.notify_all();
        } else {
            e.configured = true;
        }
        return QVN_SUCCESS;
    });
}

qvn_result_t qvn_get_media_conf(int id, qvn_sys_conf_t* sys, qvn_media_format_t* media, qvn_media_option_t* options)
{
    return withId(id, [&](strm_table& e, Lock&) {
        // Each output is optional. The system record is the stored one, including slot counts that
        // convert filled in, so it can differ from what the caller passed.
        if (sys != nullptr) {
            *sys = e.sys;
        }
        if (media != nullptr) {
            *media = e.media;
        }
        if (options != nullptr) {
            *options = e.options;
        }
        return QVN_SUCCESS;
    });
}

qvn_result_t qvn_set_ip_conf(int id, const qvn_ip_conf_t* ip)
{
    return withId(id, [&](strm_table& e, Lock&) {
        if (ip == nullptr) {
            return QVN_ERR_BAD_ARGUMENT;
        }
        qvn_ip_conf_v1_t v1{};
        for (int i = 0; i < 2; ++i) {
            v1.enabled[i] = ip->enabled[i];
            v1.dst_addr[i] = ip->dst_addr[i];
            v1.src_addr[i] = ip->src_addr[i];
            v1.local_addr[i] = ip->local_addr[i];
            // The older record has a single payload type, which goes to both interfaces.
            v1.payload_type[i] = ip->payload_type;
        }
        std::memcpy(v1.ports, ip->ports, sizeof v1.ports);
        v1.playout_delay_ms = ip->playout_delay_ms == 0 ? 40 : ip->playout_delay_ms;
        return qvn_set_ip_conf_v1(e.handle, &v1);
    });
}

qvn_result_t qvn_get_ip_conf(int id, qvn_ip_conf_t* ip)
{
    return withId(id, [&](strm_table& e, Lock&) {
        if (ip == nullptr) {
            return QVN_ERR_BAD_ARGUMENT;
        }
        qvn_ip_conf_v1_t v1{};
        // Reads into a local record first, so the caller's record stays unchanged on failure.
        const qvn_result_t r = qvn_get_ip_conf_v1(e.handle, &v1);
        if (r != QVN_SUCCESS) {
            return r;
        }
        *ip = qvn_ip_conf_t{};
        for (int i = 0; i < 2; ++i) {
            ip->enabled[i] = v1.enabled[i];
            ip->dst_addr[i] = v1.dst_addr[i];
            ip->src_addr[i] = v1.src_addr[i];
            ip->local_addr[i] = v1.local_addr[i];
        }
        std::memcpy(ip->ports, v1.ports, sizeof ip->ports);
        // qvn_set_ip_conf writes the same payload type to both elements, so for values set through
        // it either element would do.
        ip->payload_type = v1.payload_type[1];
        ip->playout_delay_ms = v1.playout_delay_ms;
        return QVN_SUCCESS;
    });
}

qvn_result_t qvn_start(int id)
{
    return withId(id, [&](strm_table& e, Lock&) {
        const qvn_result_t r = qvn_start_v1(e.handle);
        e.started = true;
        e.cv.notify_all();
        return r;
    });
}

qvn_result_t qvn_stop(int id)
{
    return withId(id, [&](strm_table& e, Lock&) {
        const qvn_result_t r = qvn_stop_v1(e.handle);
        e.started = false;
        e.cv.notify_all();
        return r;
    });
}

qvn_result_t qvn_enable_select(int id, bool on)
{
    return withId(id, [&](strm_table& e, Lock&) {
        const qvn_result_t r = qvn_enable_select_v1(e.handle, on);
        // Remembered in the entry because a reconfiguration replaces the handle;
        // qvn_set_media_conf reads it to enable select on the new one.
        e.select_enabled = on;
        e.cv.notify_all();
        return r;
    });
}

qvn_result_t qvn_is_started(int id, bool* started)
{
    // The answer comes from the handle layer, not from the entry's started flag.
    return withId(id, [&](strm_table& e, Lock&) { return qvn_is_started_v1(e.handle, started); });
}

qvn_result_t qvn_get_status(int id, qvn_status_t* status, bool reset)
{
    return withId(id, [&](strm_table& e, Lock&) { return qvn_get_status_v1(e.handle, status, reset); });
}

qvn_result_t qvn_get_write_ptr(void)
{
    return QVN_ERR_NOT_SUPPORTED;
}

}  // extern "C"
