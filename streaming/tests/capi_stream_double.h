/*
 * Lets tests drive the C API without hardware and look at what arrived below it. DoubleLibrary
 * installs its two factories, opens the library and records a DoubleState for each stream that
 * gets made. The StreamDouble and the test share that state: API calls store their arguments or
 * move units through it under its mutex, while the test feeds it with push and finds it with
 * streamOf. Selects block in waitSlice on the state's condition variable, and refusals leave the
 * double through qvn_throw. The state outlives its stream, so a test can still ask how the stream
 * ended.
 */
#pragma once
// A stream double for the C API layers: the library opened over an
// environment without cards, and every stream object the handle layer makes
// is a StreamDouble whose shared state the test reads and feeds.
//
// A double's select behaves as a stream's does: it waits at most one 20-ms
// slice for a unit (receive) or room (send), ends with 0xb1001000 when
// selection is switched off and with 0xb1001b00 when nothing came. It is
// thread-safe where streams must be: a select runs beside enable_select,
// status and the test's feeding.

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "streaming/core/api/qvn_handle_internal.h"
#include "streaming/core/api/qvn_stream_api.h"
#include "streaming/core/frame/qvn_env.h"
#include "streaming/core/frame/qvn_exception.h"

namespace capi_test {

// One unit as a receive double hands it out, or as a send double took it.
struct Unit {
    std::uint32_t rtp = 0;
    // Filled by write only. The read calls hand out the RTP timestamp and leave this value aside.
    std::uint64_t ptp = 0;
    std::vector<std::vector<std::uint8_t>> buffers;  // video/audio: one or two buffers
    std::uint32_t interlace = 0;
    qvn_read_status_t status = {};
    // Ancillary data: one entry per RTP packet (header included).
    struct Anc {
        // Passed on as given and not checked against the bytes, so a test can set the two
        // independently.
        std::uint8_t count = 0;
        std::uint32_t field = 0;
        std::vector<std::uint8_t> bytes;
        std::uint32_t claimedSize = 0;  // 0: bytes.size(); else the size the double reports
    };
    std::vector<Anc> anc;
};

// The mutex guards the fields once the stream exists; the construction arguments are filled in
// before that. A test that looks at a state while another thread uses the stream takes the mutex
// as well.
struct DoubleState {
    std::mutex mutex;
    std::condition_variable cv;
    // Construction arguments.
    qvn_io_type_t io = QVN_IO_SEND;
    qvn_media_type_t media = QVN_MEDIA_VIDEO;
    qvn_memory_mode_t memoryMode = QVN_MEMORY_HOST;
    bool flag = false;
    qvn_dev_conf_t devConf = {};
    // What the handle layer handed over.
    qvn_cpu_affinity_t cpu = {};
    qvn_allocation_t allocation = {};
    bool dbgSet = false;
    qvn_media_conf_t mediaConf = {};
    qvn_ip_conf_v1_t ipConf = {};
    bool started = false;
    bool selectOn = false;
    bool destroyed = false;
    bool destroyedUnderSelect = false;  // the object went while a select ran in it
    // Counts slices and not API calls: one qvn_read_select with a limit of 50 ms adds 3.
    int selectCalls = 0;
    // Above zero while a thread is inside waitSlice. Tests wait for that before they delete or
    // lock an id, and the destructor checks it.
    int selectsRunning = 0;
    // For ancillary data with a size record the count is stored here. Otherwise the next field is
    // set, to 0 when no size was passed.
    std::uint32_t lastWriteSelectCount = 0;  // ancillary: packet count asked for
    std::uint32_t lastWriteSelectSize = 0;
    std::uint32_t lastReadSelectMax = 0;
    // Tells a missing maximum from one of 0, which both leave 0 in the field above.
    bool lastReadSelectHadMax = false;
    std::deque<Unit> incoming;   // receive: units waiting
    std::vector<Unit> written;   // send: units taken
    // Nothing in the double changes this. A test that sets it during a select also has to notify
    // `cv`, or the slice notices only when its 20 ms are over.
    bool roomForWrites = true;
    bool pointerTaken = false;
    int pointerFrees = 0;
    // Owns the memory behind the pointers get_read_ptr gave out. It stays in place until the next
    // unit is taken that way.
    Unit pointerUnit;
    qvn_result_t failStart = QVN_SUCCESS;
    qvn_result_t failMediaConf = QVN_SUCCESS;

    void push(Unit unit)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            incoming.push_back(std::move(unit));
        }
        // Notifies after the mutex is released, so a woken select does not have to wait for it
        // again.
        cv.notify_all();
    }
};

// Implements both directions, so one class serves senders and receivers; the `io` given to
// holdStream tells which one is meant.
class StreamDouble : public qvn_strm_tx_if, public qvn_strm_rx_if {
public:
    explicit StreamDouble(std::shared_ptr<DoubleState> state) : s_(std::move(state)) {}
    ~StreamDouble() override
    {
        // The guard is a local of the body and unlocks before the member s_ is released, so the
        // mutex still exists at that point.
        std::lock_guard<std::mutex> lock(s_->mutex);
        s_->destroyed = true;
        s_->destroyedUnderSelect = s_->selectsRunning > 0;
    }

    void set_sys_conf(const qvn_cpu_affinity_t* affinity, const qvn_allocation_t* allocation) override
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        // A null argument leaves the earlier value in place, so the two settings can be handed
        // over separately.
        if (affinity != nullptr) {
            s_->cpu = *affinity;
        }
        if (allocation != nullptr) {
            s_->allocation = *allocation;
        }
    }
    void set_dbg_conf(const qvn_dbg_conf_t&) override
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        s_->dbgSet = true;
    }
    void set_media_conf(const qvn_media_conf_t& conf) override
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        // The refusal comes before the assignment, so a failed call keeps the previous
        // configuration.
        if (s_->failMediaConf != QVN_SUCCESS) {
            qvn_throw(s_->failMediaConf, 900);
        }
        s_->mediaConf = conf;
    }
    void set_ip_conf(const qvn_ip_conf_v1_t& conf) override
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        s_->ipConf = conf;
    }
    void get_media_conf(qvn_media_conf_t& conf) override
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        conf = s_->mediaConf;
    }
    void get_ip_conf(qvn_ip_conf_v1_t& conf) override
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        conf = s_->ipConf;
    }
    void get_status(qvn_status_t& status, bool) override
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        status = qvn_status_t{};
        // Gives a status call something to tell: units written so far and units still waiting. The
        // flag is ignored and nothing is reset.
        status.values[0] = static_cast<std::uint32_t>(s_->written.size());
        status.values[1] = static_cast<std::uint32_t>(s_->incoming.size());
    }
    void start() override
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        if (s_->failStart != QVN_SUCCESS) {
            qvn_throw(s_->failStart, 901);
        }
        s_->started = true;
    }
    void stop() override
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        s_->started = false;
        // Wakes a running slice, which then ends with QVN_ERR_NOT_STARTED without using up its 20
        // ms.
        s_->cv.notify_all();
    }
    void enable_select(bool on) override
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        s_->selectOn = on;
        s_->cv.notify_all();
    }

    void write_select(const qvn_media_size_v1_t* size, bool* first) override
    {
        std::unique_lock<std::mutex> lock(s_->mutex);
        // An ancillary stream is given its own size record through the general pointer type, so
        // `media` decides how the pointer is read. The request is stored before the wait and can
        // be inspected even when the select fails.
        if (s_->media == QVN_MEDIA_ANC && size != nullptr) {
            s_->lastWriteSelectCount = reinterpret_cast<const qvn_media_anc_size_t*>(size)->count;
        } else {
            s_->lastWriteSelectSize = size != nullptr ? size->size : 0;
        }
        waitSlice(lock, [&]() { return s_->roomForWrites; });
        if (first != nullptr) {
            *first = false;
        }
    }
    void write(const qvn_time_info_t* time, const qvn_media_v1_t* media, const qvn_media_size_v1_t* size) override
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        Unit unit;
        unit.rtp = time != nullptr ? time->rtp_timestamp : 0;
        unit.ptp = time != nullptr ? time->ptp_time : 0;
        if (s_->media == QVN_MEDIA_ANC) {
            const auto* anc = reinterpret_cast<const qvn_media_anc_t*>(media);
            const auto* sizes = reinterpret_cast<const qvn_media_anc_size_t*>(size);
            for (std::uint32_t k = 0; k < sizes->count; ++k) {
                Unit::Anc a;
                a.count = anc->units[k].anc_count;
                a.field = anc->units[k].field;
                const std::uint8_t* p = anc->units[k].payload;
                // The size does not include the 6-byte payload header in front of the data: a size
                // of 12 copies 18 bytes.
                a.bytes.assign(p, p + sizes->sizes[k] + 6);
                unit.anc.push_back(std::move(a));
            }
        } else {
            // Only video can carry a second buffer, and only when the configuration asks for it;
            // audio uses one.
            const int n = s_->mediaConf.video.rtp.two_buffer != 0 && s_->media == QVN_MEDIA_VIDEO ? 2 : 1;
            for (int i = 0; i < n; ++i) {
                const auto* p = static_cast<const std::uint8_t*>(media[i].buffer);
                // The bytes are copied, so the caller may reuse its buffer as soon as the write
                // returns.
                unit.buffers.emplace_back(p, p + size[i].size);
                unit.interlace = media[0].interlace;
            }
        }
        s_->written.push_back(std::move(unit));
    }

    void read_select(qvn_media_size_v1_t* size, const qvn_media_size_v1_t* max, bool* first) override
    {
        std::unique_lock<std::mutex> lock(s_->mutex);
        s_->lastReadSelectHadMax = max != nullptr;
        s_->lastReadSelectMax = max != nullptr ? max->size : 0;
        waitSlice(lock, [&]() { return !s_->incoming.empty(); });
        // waitSlice returns normally only when a unit is queued, and the lock is held again by
        // then. The unit stays in the queue, so repeated selects see the same one until it is
        // read.
        const Unit& unit = s_->incoming.front();
        if (s_->media == QVN_MEDIA_ANC) {
            if (size != nullptr) {
                // Only the number of packets is reported here. The size of each one follows with
                // the read.
                reinterpret_cast<qvn_media_anc_size_t*>(size)->count = static_cast<std::uint8_t>(unit.anc.size());
            }
        } else if (size != nullptr) {
            for (std::size_t i = 0; i < unit.buffers.size(); ++i) {
                size[i].size = static_cast<std::uint32_t>(unit.buffers[i].size());
            }
        }
        if (first != nullptr) {
            *first = false;
        }
    }
    void read(std::uint32_t* rtp, qvn_media_v1_t* media, qvn_media_size_v1_t* size, const qvn_media_size_v1_t* max,
              qvn_read_status_t* status) override
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        // A read does not wait: without a queued unit it is refused at once.
        if (s_->incoming.empty()) {
            qvn_throw(QVN_ERR_SLOT_NOT_FULL, 902);
        }
        Unit unit = std::move(s_->incoming.front());
        s_->incoming.pop_front();
        if (rtp != nullptr) {
            *rtp = unit.rtp;
        }
        if (status != nullptr) {
            *status = unit.status;
        }
        if (s_->media == QVN_MEDIA_ANC) {
            auto* anc = reinterpret_cast<qvn_media_anc_t*>(media);
            auto* sizes = reinterpret_cast<qvn_media_anc_size_t*>(size);
            const auto* limit = reinterpret_cast<const qvn_media_anc_size_t*>(max);
            sizes->count = static_cast<std::uint8_t>(unit.anc.size());
            for (std::size_t k = 0; k < unit.anc.size(); ++k) {
                const Unit::Anc& a = unit.anc[k];
                std::size_t bytes = a.bytes.size();
                // A limit of 0 means none. A longer packet is cut to the limit, so 20 bytes with a
                // limit of 18 copy 18, whereas an oversized video or audio buffer is refused
                // further down.
                if (limit != nullptr && limit->sizes[k] != 0 && bytes > limit->sizes[k]) {
                    bytes = limit->sizes[k];
                }
                anc->units[k].anc_count = a.count;
                anc->units[k].field = a.field;
                if (bytes > 0) {  // an empty entry's data() may be null
                    std::memcpy(anc->units[k].payload, a.bytes.data(), bytes);
                }
                // A claimed size replaces the number of bytes copied, so a test can make the
                // stream report a size that does not match its data.
                sizes->sizes[k] = static_cast<std::uint16_t>(a.claimedSize != 0 ? a.claimedSize : bytes);
            }
            return;
        }
        for (std::size_t i = 0; i < unit.buffers.size(); ++i) {
            const std::size_t bytes = unit.buffers[i].size();
            if (max != nullptr && max[i].size != 0 && max[i].size < bytes) {
                qvn_throw(QVN_ERR_BUFFER_TOO_SMALL, 903);
            }
            std::memcpy(media[i].buffer, unit.buffers[i].data(), bytes);
            if (size != nullptr) {
                size[i].size = static_cast<std::uint32_t>(bytes);
            }
        }
        media[0].interlace = unit.interlace;
    }
    void get_read_ptr(std::uint32_t* rtp, qvn_media_v1_t* media, qvn_media_size_v1_t* size,
                      qvn_read_status_t* status) override
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        // Only one unit can be out by pointer at a time. The next call is refused until
        // free_read_ptr was called.
        if (s_->incoming.empty() || s_->pointerTaken) {
            qvn_throw(QVN_ERR_SLOT_NOT_FULL, 904);
        }
        // The unit moves into the state before its addresses are given out, so taking it off the
        // queue does not free the memory.
        s_->pointerUnit = std::move(s_->incoming.front());
        s_->incoming.pop_front();
        s_->pointerTaken = true;
        if (rtp != nullptr) {
            *rtp = s_->pointerUnit.rtp;
        }
        if (status != nullptr) {
            *status = s_->pointerUnit.status;
        }
        for (std::size_t i = 0; i < s_->pointerUnit.buffers.size(); ++i) {
            media[i].buffer = s_->pointerUnit.buffers[i].data();
            size[i].size = static_cast<std::uint32_t>(s_->pointerUnit.buffers[i].size());
        }
        media[0].interlace = s_->pointerUnit.interlace;
    }
    void free_read_ptr() override
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        // Makes the next get_read_ptr possible. Calls are counted even when no pointer was out.
        s_->pointerTaken = false;
        ++s_->pointerFrees;
    }
    void set_y_dim_for_mview(std::uint8_t) override {}

private:
    // One select slice: ends at once when `ready`, with 0xb1001000 when
    // selection is off, and with 0xb1001b00 after 20 ms without it.
    template <class Ready>
    void waitSlice(std::unique_lock<std::mutex>& lock, Ready ready)
    {
        // The caller holds the lock. The wait gives it up while sleeping, which is how push, stop
        // and enable_select get in to end the slice.
        ++s_->selectCalls;
        ++s_->selectsRunning;
        s_->cv.notify_all();
        const bool done = s_->cv.wait_for(lock, std::chrono::milliseconds(20),
                                          [&]() { return !s_->selectOn || !s_->started || ready(); });
        // Done before the checks that may throw, so the count is right whichever way the slice
        // ends.
        --s_->selectsRunning;
        s_->cv.notify_all();
        // The order decides the answer when several causes apply: selection off comes before not
        // started, and both before the time limit. A stream that was not started but has selection
        // on ends at once with QVN_ERR_NOT_STARTED.
        if (!s_->selectOn) {
            qvn_throw(QVN_ERR_SELECT_ENDED, 905);
        }
        if (!s_->started) {
            qvn_throw(QVN_ERR_NOT_STARTED, 906);
        }
        if (!done) {
            qvn_throw(QVN_ERR_TIMEOUT, 907);
        }
    }

    std::shared_ptr<DoubleState> s_;
};

// Both calls succeed without doing anything, so opening and closing the library needs no card.
class NullEnvironment : public qvn_env_if {
public:
    void init(int, unsigned int) override {}
    void deinit() override {}
};

// Opens the library over NullEnvironment with StreamDouble streams for the
// life of the object; every stream made is listed in order.
class DoubleLibrary {
public:
    DoubleLibrary()
    {
        // Both factories must be in place before qvn_open below, so that the library comes up on
        // the doubles.
        qvn::setEnvironmentFactory([]() { return std::make_unique<NullEnvironment>(); });
        qvn::setStreamFactory([this](qvn_io_type_t io, qvn_media_type_t media, qvn_memory_mode_t memoryMode,
                                     bool flag, const qvn_dev_conf_t& devConf) {
            auto state = std::make_shared<DoubleState>();
            state->io = io;
            state->media = media;
            state->memoryMode = memoryMode;
            state->flag = flag;
            state->devConf = devConf;
            // The failure codes are copied when the stream is made. A test sets them before the
            // call that creates the stream; later changes do not reach existing streams.
            state->failStart = nextFailStart;
            state->failMediaConf = nextFailMediaConf;
            {
                // Streams may be made on several threads at once, as ManyThreadsOnManyIds does, so
                // the list needs its own lock.
                std::lock_guard<std::mutex> lock(mutex_);
                streams_.push_back(state);
            }
            // The stream object is handed over, and the list keeps only its state. The object's
            // lifetime is thus decided above the double and can be observed here.
            return qvn::holdStream(std::make_unique<StreamDouble>(state), io);
        });
        opened = qvn_open(nullptr);
    }
    ~DoubleLibrary()
    {
        // Tries each id, used or not, and ignores the answers. A test may therefore leave ids
        // behind, even after a failed assertion.
        for (int id = 1; id <= QVN_STREAM_ID_MAX; ++id) {
            qvn_delete(id);
        }
        for (int id = 1; id <= QVN_MVIEW_ID_MAX; ++id) {
            qvn_mview_delete(id);
        }
        // The library closes before the factories are removed. The stream factory refers to this
        // object, so it must not stay installed after the object has gone.
        qvn_close();
        qvn::setStreamFactory({});
        qvn::setEnvironmentFactory({});
    }

    // The stream made last for handle id `id` (null when none).
    std::shared_ptr<DoubleState> streamOf(std::uint32_t id)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Searches from the newest entry, because a reconfigured or reused id has several. The
        // state found may belong to a stream that is already destroyed.
        for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
            if ((*it)->devConf.stream_id == id) {
                return *it;
            }
        }
        return nullptr;
    }
    std::size_t streamCount()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Includes destroyed streams, since entries leave the list only through forgetStreams.
        return streams_.size();
    }
    // Drops the list of streams made so far (a long-lived library, as a
    // fuzz target's, would otherwise keep every stream's state for ever);
    // the streams themselves live on as long as their handles do.
    void forgetStreams()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        streams_.clear();
    }

    // The answer of qvn_open is kept here for the test to check, as a constructor cannot return
    // it.
    qvn_result_t opened = QVN_ERR_NOT_OPEN;
    qvn_result_t nextFailStart = QVN_SUCCESS;
    qvn_result_t nextFailMediaConf = QVN_SUCCESS;

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<DoubleState>> streams_;
};

}  // namespace capi_test
