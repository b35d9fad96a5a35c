/*
 * Passes units from a writer to a reader through a ring of elements, each with its own mutex,
 * condition variable and state. A select waits until an element is free or full, a take claims it,
 * accessors fill or read it, and a release hands it over and moves the position on. The group
 * calls do this for several elements while holding all their locks. Between take and release it is
 * the state, not the mutex, that reserves an element, so buffer pointers are used without a lock.
 * Starting, stopping and switching selects are serialised by control_mutex_.
 */
#include "streaming/core/fifo/qvn_fifo.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "streaming/core/frame/qvn_exception.h"
#include "streaming/core/time/qvn_time.h"

namespace {

// An element cycles free, writing, full, reading and back to free. The group cancels step back
// instead, from writing to free or from reading to full.
constexpr std::uint32_t kFree = 0;
constexpr std::uint32_t kWriting = 1;
constexpr std::uint32_t kFull = 2;
constexpr std::uint32_t kReading = 3;

}  // namespace

qvn_fifo::qvn_fifo(qvn_fifo_type type) : type_(type) {}

qvn_fifo::~qvn_fifo() = default;

qvn_fifo_slot& qvn_fifo::slot(std::uint32_t index)
{
    // The modulo below would divide by zero on a ring that has no elements yet.
    if (rows_ == 0) {
        qvn_throw(QVN_ERR_NOT_STARTED, 64);
    }
    // Callers may pass a position plus an offset that runs past the end: with 4 rows, index 5 is
    // element 1.
    return slots_[index % rows_];
}

// Applies a change to the flags that selects test and wakes the selects so they test them again.
// The flags change outside the element mutexes, so the walk over the elements is what makes the
// wake-up reliable.
template <class F>
void qvn_fifo::changeSettings(F&& change)
{
    std::lock_guard<std::mutex> control(control_mutex_);
    change();
    for (std::uint32_t i = 0; i < rows_; ++i) {
        qvn_fifo_slot& s = slots_[i];
        {
            // Taking the mutex for a moment waits out a select that has tested the old flags but
            // is not yet asleep. Without it the notify could fall between its test and its wait,
            // and the select would sleep on.
            std::lock_guard<std::mutex> hold(s.mutex);
        }
        s.cv.notify_all();
    }
}

// Builds the new ring on the side and swaps it in at the end, so a failed allocation leaves the
// old one in place. Element type and size must be set beforehand. No other thread may use the FIFO
// meanwhile, since the old elements and their mutexes are destroyed without being locked.
void qvn_fifo::set_row_size(std::uint32_t row_count)
{
    if (element_type_ != QVN_FIFO_HOST0 && element_type_ != QVN_FIFO_HOST1 &&
        element_type_ != QVN_FIFO_EXTERNAL_HOST && element_type_ != QVN_FIFO_EXTERNAL_DEVICE) {
        qvn_throw(QVN_ERR_UNEXPECTED, 70);
    }
    std::unique_ptr<qvn_fifo_slot[]> fresh(new (std::nothrow) qvn_fifo_slot[row_count]);
    if (!fresh) {
        qvn_throw(QVN_ERR_NO_MEMORY, 72);
    }
    // External elements get no memory here; their buffers come in through set_element_ptr or
    // write_ptr.
    if (element_type_ == QVN_FIFO_HOST0 || element_type_ == QVN_FIFO_HOST1) {
        for (std::uint32_t i = 0; i < row_count; ++i) {
            // Zero-filled; a failure frees what this call allocated (with
            // `fresh`).
            fresh[i].owned.reset(new (std::nothrow) std::uint8_t[element_size_]());
            if (!fresh[i].owned && element_size_ != 0) {
                qvn_throw(QVN_ERR_NO_MEMORY, 72);
            }
            fresh[i].buffer = fresh[i].owned.get();
        }
    }
    slots_ = std::move(fresh);
    rows_ = row_count;
    // Both ends refuse takes on the new ring until start() is called.
    write_ready_ = false;
    read_ready_ = false;
}

// Here k is the plain index in the ring, not counted from a position, and an index past the end is
// ignored. The FIFO does not take ownership of the buffer.
void qvn_fifo::set_element_ptr(std::uint32_t k, std::uint8_t* buffer)
{
    if (k < rows_) {
        std::lock_guard<std::mutex> hold(slots_[k].mutex);
        slots_[k].buffer = buffer;
    }
}

// Guards the calls that copy bytes, which work on the two host types whose buffers set_row_size
// allocates.
void qvn_fifo::requireCopyable() const
{
    if (element_type_ != QVN_FIFO_HOST0 && element_type_ != QVN_FIFO_HOST1) {
        qvn_throw(QVN_ERR_UNEXPECTED, 274);
    }
}

// ---- control -----------------------------------------------------------------------

void qvn_fifo::start()
{
    // Only flags change: positions and element states stay as they are, so resetting them is the
    // job of stop(). Going through changeSettings wakes selects that were already waiting for the
    // FIFO to start.
    changeSettings([&] {
        write_first_ = true;
        read_first_ = true;
        write_ready_ = true;
        read_ready_ = true;
    });
}

// Refuses an unknown type before touching anything, then frees the elements one by one and
// realigns the positions. Selects that are waiting wake up but go back to sleep, because the ready
// flags are off; switching the selects off is what ends them.
void qvn_fifo::stop()
{
    if (type_ != QVN_FIFO_RESET_BOTH && type_ != QVN_FIFO_READ_TO_WRITE && type_ != QVN_FIFO_WRITE_TO_READ) {
        qvn_throw(QVN_ERR_UNEXPECTED, 73);
    }
    std::lock_guard<std::mutex> control(control_mutex_);
    // Both ends refuse from here on; an end still inside an element is
    // waited for when the walk below reaches that element, so the positions
    // are reset once no end moves them any more.
    write_ready_ = false;
    read_ready_ = false;
    for (std::uint32_t i = 0; i < rows_; ++i) {
        qvn_fifo_slot& s = slots_[i];
        {
            std::lock_guard<std::mutex> hold(s.mutex);
            s.state = kFree;
            s.data_size = 0;
            s.read_offset = 0;
            s.ptp_time = 0;
            s.rtp_timestamp = 0;
            s.pts = 0;
            s.dts = 0;
            s.cuda_strm = 0;
        }
        s.cv.notify_all();
    }
    // With all elements free, both ends must meet at the same one. For write position 5 and read
    // position 3, the three types give 0 and 0, 5 and 5, or 3 and 3.
    switch (type_) {
    case QVN_FIFO_RESET_BOTH:
        write_pos_ = 0;
        read_pos_ = 0;
        break;
    case QVN_FIFO_READ_TO_WRITE:
        read_pos_ = write_pos_.load();
        break;
    case QVN_FIFO_WRITE_TO_READ:
        write_pos_ = read_pos_.load();
        break;
    }
    written_ = 0;
    read_ = 0;
    std::lock_guard<std::mutex> hold(status_mutex_);
    written_at_reset_ = 0;
    read_at_reset_ = 0;
}

// Switching off makes a blocked or later write select throw QVN_ERR_SELECT_ENDED, which is how a
// waiting thread is released for shutdown. Takes and releases do not look at this flag.
void qvn_fifo::enable_write_select(bool on)
{
    changeSettings([&] { write_select_on_ = on; });
}

void qvn_fifo::enable_read_select(bool on)
{
    changeSettings([&] { read_select_on_ = on; });
}

// Reports written and read as differences from the last reset, while the totals run on so that
// fill stays right. After 10 writes and 7 reads with a reset, 2 more writes give written 2, read 0
// and fill 5.
void qvn_fifo::get_status(std::uint32_t* written, std::uint32_t* read, std::uint32_t* fill, bool reset)
{
    std::lock_guard<std::mutex> hold(status_mutex_);
    const std::uint64_t w = written_.load();
    const std::uint64_t r = read_.load();
    if (written != nullptr) {
        *written = static_cast<std::uint32_t>(w - written_at_reset_);
    }
    if (read != nullptr) {
        *read = static_cast<std::uint32_t>(r - read_at_reset_);
    }
    // The totals are loaded one after the other without stopping either end, so r can overtake the
    // older w; fill is then 0 rather than a wrapped number.
    if (fill != nullptr) {
        *fill = w > r ? static_cast<std::uint32_t>(w - r) : 0;
    }
    if (reset) {
        written_at_reset_ = w;
        read_at_reset_ = r;
    }
}

// ---- selects, takes and releases ---------------------------------------------------------

bool qvn_fifo::releaseDueHold(qvn_fifo_slot& s)
{
    // The caller must hold the mutex of s. A held element has been released by its reader but
    // keeps the reading state until its time comes.
    if (s.hold_until == 0 || s.state != kReading) {
        return false;
    }
    if (gp_tai_ns_handler(nullptr) < s.hold_until) {
        return false;
    }
    // The read is counted here and not at the reader's release, so a held element still adds to
    // the fill level.
    ++read_;
    s.hold_until = 0;
    s.state = kFree;
    s.cv.notify_all();
    return true;
}

// Waits until element k is free (write) or full (read) and returns its size, without claiming it;
// a take must follow. A negative timeout_ms waits without limit, and 0 tests once and then throws
// QVN_ERR_TIMEOUT unless the element is on hold.
std::uint32_t qvn_fifo::selectOne(bool write, std::uint32_t size, bool* first, std::uint32_t k, int timeout_ms,
                                  std::uint8_t** buffer)
{
    qvn_fifo_slot& s = write ? writeSlot(k) : readSlot(k);
    std::unique_lock<std::mutex> lock(s.mutex);
    const std::atomic<bool>& selectOn = write ? write_select_on_ : read_select_on_;
    const std::atomic<bool>& ready = write ? write_ready_ : read_ready_;
    const std::uint32_t wanted = write ? kFree : kFull;
    if (!selectOn) {
        qvn_throw(QVN_ERR_SELECT_ENDED, 61);
    }
    // One fixed deadline for the whole call, so wake-ups that change nothing do not extend the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    for (;;) {
        if (!selectOn) {
            qvn_throw(QVN_ERR_SELECT_ENDED, 61);
        }
        if (ready && s.state == wanted) {
            break;
        }
        if (write && s.hold_until != 0 && s.state == kReading) {
            // A held element is polled against the library's TAI clock, not
            // the select's time limit.
            if (releaseDueHold(s)) {
                continue;
            }
            const std::uint64_t now = gp_tai_ns_handler(nullptr);
            const std::uint64_t remaining = s.hold_until > now ? s.hold_until - now : 0;
            // Sleeps 1 ms at a time while the hold is far off and 100 us once less than 2 ms
            // remain. With 5 ms to go, it starts with coarse steps and finishes with fine ones, so
            // the element is freed close to its time.
            const auto step = remaining < 2000000 ? std::chrono::microseconds(100) : std::chrono::microseconds(1000);
            s.cv.wait_for(lock, step);
            continue;
        }
        if (timeout_ms < 0) {
            s.cv.wait(lock);
        } else if (s.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
            // The wait takes the mutex again before it returns, and the other end may have
            // finished in between, so the conditions are tested once more before giving up.
            if (!selectOn) {
                qvn_throw(QVN_ERR_SELECT_ENDED, 61);
            }
            if (ready && s.state == wanted) {
                break;
            }
            qvn_throw(QVN_ERR_TIMEOUT, 296);
        }
    }
    std::uint32_t result = 0;
    if (write) {
        // A writer learns the capacity of the element; a size of 0 skips the check against it.
        result = element_size_;
        if (size != 0 && size > element_size_) {
            qvn_throw(QVN_ERR_UNIT_TOO_LARGE, 62);
        }
    } else {
        // For memory attached with write_ptr the size is the sum of both parts. If the reader's
        // limit is too small the throw leaves the element full, so the reader can come back with a
        // larger buffer.
        result = s.ext_p1 != nullptr && s.ext_s1 != 0 ? s.ext_s1 + s.ext_s2 : s.data_size;
        if (size != 0 && size < result) {
            qvn_throw(QVN_ERR_BUFFER_TOO_SMALL, 63);
        }
        if (buffer != nullptr) {
            *buffer = s.buffer;
        }
    }
    // The exchange gives true to one select per start() and direction. It comes after the size
    // checks, so a select that throws does not use the flag up.
    const bool wasFirst = (write ? write_first_ : read_first_).exchange(false);
    if (first != nullptr) {
        *first = wasFirst;
    }
    return result;
}

// Claims element k for one end by moving free to writing or full to reading. It does not wait for
// the state: an element that is not ready throws, and tryLock makes even a contended mutex throw
// QVN_ERR_FIFO_BUSY.
std::uint32_t qvn_fifo::take(bool write, std::uint32_t k, bool tryLock, bool check)
{
    qvn_fifo_slot& s = write ? writeSlot(k) : readSlot(k);
    std::unique_lock<std::mutex> lock(s.mutex, std::defer_lock);
    if (tryLock) {
        if (!lock.try_lock()) {
            qvn_throw(QVN_ERR_FIFO_BUSY, 66);
        }
    } else {
        lock.lock();
    }
    // Drops the callback of the previous use, so set_cb_read_end has to come after the take or its
    // callback is lost.
    if (write) {
        s.read_end_cb = nullptr;
        s.cb_arg = nullptr;
    }
    if (!(write ? write_ready_ : read_ready_)) {
        qvn_throw(QVN_ERR_NOT_STARTED, 64);
    }
    // A writer that never selects still gets an element whose hold has run out. A mere check
    // leaves the hold alone and reports such an element as not free.
    if (write && !check) {
        releaseDueHold(s);
    }
    if (s.state != (write ? kFree : kFull)) {
        qvn_throw(write ? QVN_ERR_SLOT_NOT_FREE : QVN_ERR_SLOT_NOT_FULL, 65);
    }
    if (check) {
        return element_size_;
    }
    if (write) {
        // push() appends at data_size and write() adds to it, so both count from zero for the new
        // unit.
        s.data_size = 0;
        s.state = kWriting;
    } else {
        s.read_offset = 0;
        s.state = kReading;
    }
    // No signal: selects wait for "free" or "full" only, and a take leaves
    // neither, so waking the other end here would only cost it a switch.
    return write ? element_size_ : s.data_size;
}

// Ends the use of the element at the current position and hands it to the other end. Elements are
// therefore released one by one in ring order, whatever k they were taken with. For a read the
// size has no effect.
void qvn_fifo::release(bool write, std::uint32_t size, bool tryLock, std::uint64_t hold_until)
{
    qvn_fifo_slot& s = write ? writeSlot(0) : readSlot(0);
    std::unique_lock<std::mutex> lock(s.mutex, std::defer_lock);
    if (tryLock) {
        if (!lock.try_lock()) {
            qvn_throw(QVN_ERR_FIFO_BUSY, 69);
        }
    } else {
        lock.lock();
    }
    if (!(write ? write_ready_ : read_ready_)) {
        qvn_throw(QVN_ERR_NOT_STARTED, 67);
    }
    if (s.state != (write ? kWriting : kReading)) {
        qvn_throw(QVN_ERR_WRONG_STATE, 68);
    }
    // A size of kKeepSize or more keeps the count that write, push or write_max has built up.
    if (write && size < kKeepSize) {
        s.data_size = size;
    }
    std::atomic<std::uint32_t>& pos = write ? write_pos_ : read_pos_;
    // The position moves while the element is still locked, which lets stop() wait for it by
    // taking the same mutex.
    pos = (pos.load() + 1) % rows_;
    // On a hold the reader moves on to the next element, but this one stays in the reading state,
    // so no writer can take it before releaseDueHold frees it.
    if (!write && hold_until != 0) {
        s.hold_until = hold_until;
    } else if (write) {
        ++written_;
        s.state = kFull;
    } else {
        ++read_;
        s.state = kFree;
    }
    // The callback runs with the element's mutex held, so it must not call anything that locks
    // this element again.
    if (!write && s.read_end_cb) {
        s.read_end_cb(s.cb_arg);
    }
    const bool signal = write || hold_until == 0;
    // The element outlives the FIFO's users; the waiter is woken after the
    // mutex is free so that it does not wake into a held lock.
    lock.unlock();
    if (signal) {
        s.cv.notify_all();
    }
}

// Waits without a time limit; switching the write select off is the way to end it.
std::uint32_t qvn_fifo::write_start_select(std::uint32_t size, bool* first)
{
    return selectOne(true, size, first, 0, -1, nullptr);
}

std::uint32_t qvn_fifo::write_start_select(std::uint32_t size, bool* first, std::uint32_t k, int timeout_ms)
{
    return selectOne(true, size, first, k, timeout_ms, nullptr);
}

std::uint32_t qvn_fifo::write_start(std::uint32_t k)
{
    return take(true, k, false, false);
}

// Tests whether a write_start would find the element free, without claiming it.
std::uint32_t qvn_fifo::write_start_check(std::uint32_t k)
{
    return take(true, k, false, true);
}

std::uint32_t qvn_fifo::write_start_try_lock(std::uint32_t k)
{
    return take(true, k, true, false);
}

// Copies to a given offset and clips at the end of the element: with 100-byte elements, offset 90
// and size 20 copy 10 bytes and return 10. An offset at or past the end returns 0.
std::uint32_t qvn_fifo::write(const std::uint8_t* src, std::uint32_t offset, std::uint32_t size, std::uint32_t k)
{
    requireCopyable();
    qvn_fifo_slot& s = writeSlot(k);
    std::lock_guard<std::mutex> hold(s.mutex);
    if (offset >= element_size_) {
        return 0;
    }
    const std::uint32_t n = std::min(element_size_ - offset, size);
    std::memcpy(s.buffer + offset, src, n);
    s.data_size += n;
    return n;
}

// Appends behind the bytes already there and returns how many fitted. With 100-byte elements and
// 70 bytes present, pushing 50 copies 30; the caller has to carry the other 20 into another
// element.
std::uint32_t qvn_fifo::push(const std::uint8_t* src, std::uint32_t size, std::uint32_t k)
{
    requireCopyable();
    qvn_fifo_slot& s = writeSlot(k);
    std::lock_guard<std::mutex> hold(s.mutex);
    const std::uint32_t room = element_size_ > s.data_size ? element_size_ - s.data_size : 0;
    const std::uint32_t n = std::min(room, size);
    std::memcpy(s.buffer + s.data_size, src, n);
    s.data_size += n;
    return n;
}

// Fills a whole element at once. A size of 0 means the element size, and any other size must equal
// it, because the copy always reads element_size_ bytes from src.
void qvn_fifo::write_max(const std::uint8_t* src, std::uint32_t size)
{
    requireCopyable();
    if (size > element_size_) {
        qvn_throw(QVN_ERR_UNIT_TOO_LARGE, 74);
    }
    if (size != 0 && size < element_size_) {
        qvn_throw(QVN_ERR_BUFFER_TOO_SMALL, 75);
    }
    qvn_fifo_slot& s = writeSlot(0);
    std::lock_guard<std::mutex> hold(s.mutex);
    std::memcpy(s.buffer, src, element_size_);
    s.data_size = element_size_;
}

// The lock covers just the reading of the pointer. Filling the buffer happens without it, so the
// caller must have taken the element and must stop writing before the release.
std::uint8_t* qvn_fifo::get_write_ptr(std::uint32_t k)
{
    qvn_fifo_slot& s = writeSlot(k);
    std::lock_guard<std::mutex> hold(s.mutex);
    return s.buffer;
}

// Generates setters that store one field under the element's mutex. They do not check the state,
// so they belong between write_start and write_end; used elsewhere they change data the reader may
// be looking at.
#define QVN_FIFO_SET(name, field, type)                        \
    void qvn_fifo::name(type v, std::uint32_t k)               \
    {                                                          \
        qvn_fifo_slot& s = writeSlot(k);                       \
        std::lock_guard<std::mutex> hold(s.mutex);             \
        s.field = v;                                           \
    }
QVN_FIFO_SET(write_rtp_timestamp, rtp_timestamp, std::uint32_t)
QVN_FIFO_SET(write_pts, pts, std::uint64_t)
QVN_FIFO_SET(write_dts, dts, std::uint64_t)
QVN_FIFO_SET(write_ptp_time, ptp_time, std::uint64_t)
QVN_FIFO_SET(write_interlace_info, interlace, qvn_frame_field_interlace_info_t)
QVN_FIFO_SET(write_ssrc, ssrc, std::uint32_t)
QVN_FIFO_SET(write_cuda_strm, cuda_strm, std::uint8_t)
#undef QVN_FIFO_SET

void qvn_fifo::write_status(const qvn_read_status_t* status)
{
    qvn_fifo_slot& s = writeSlot(0);
    std::lock_guard<std::mutex> hold(s.mutex);
    // A null status stores a default one, so nothing from the element's previous use remains.
    s.status = status != nullptr ? *status : qvn_read_status_t{};
}

void qvn_fifo::set_anc_last_packet_flag(bool on)
{
    qvn_fifo_slot& s = writeSlot(0);
    std::lock_guard<std::mutex> hold(s.mutex);
    s.last_packet = on ? 1 : 0;
}

// Copies the descriptive fields in one go under one lock. The unit_size in md is not used; the
// size is set by the copying calls or by write_end.
void qvn_fifo::write_metadata(const qvn_fifo_metadata& md, std::uint32_t k)
{
    qvn_fifo_slot& s = writeSlot(k);
    std::lock_guard<std::mutex> hold(s.mutex);
    s.cuda_strm = md.cuda_strm;
    s.ptp_time = md.ptp_time;
    s.rtp_timestamp = md.rtp_timestamp;
    s.pts = md.pts;
    s.dts = md.dts;
    s.ssrc = md.ssrc;
    s.interlace = md.interlace;
    s.status = md.status;
}

// Attaches caller memory in up to two parts instead of copying it. Just the pointers are stored,
// so the memory must stay valid until the reader has released the element.
void qvn_fifo::write_ptr(const std::uint8_t* p1, const std::uint8_t* p2, std::uint32_t s1, std::uint32_t s2,
                         std::uint32_t k)
{
    qvn_fifo_slot& s = writeSlot(k);
    std::lock_guard<std::mutex> hold(s.mutex);
    s.ext_p1 = p1;
    s.ext_p2 = p2;
    s.ext_s1 = s1;
    s.ext_s2 = s2;
}

// The callback is called with arg when the reader releases the element, which suits giving back
// memory attached with write_ptr.
void qvn_fifo::set_cb_read_end(std::function<void(void*)> cb, void* arg, std::uint32_t k)
{
    qvn_fifo_slot& s = writeSlot(k);
    std::lock_guard<std::mutex> hold(s.mutex);
    s.read_end_cb = std::move(cb);
    s.cb_arg = arg;
}

void qvn_fifo::write_end(std::uint32_t size)
{
    release(true, size, false, 0);
}

// Throws QVN_ERR_FIFO_BUSY instead of waiting for the mutex. Nothing has changed at that point, so
// the call can be repeated.
void qvn_fifo::write_end_try_lock(std::uint32_t size)
{
    release(true, size, true, 0);
}

std::uint32_t qvn_fifo::read_start_select(std::uint32_t limit, bool* first, std::uint32_t k)
{
    return selectOne(false, limit, first, k, -1, nullptr);
}

std::uint32_t qvn_fifo::read_start_select(std::uint32_t limit, bool* first, std::uint32_t k, int timeout_ms)
{
    return selectOne(false, limit, first, k, timeout_ms, nullptr);
}

// Also gives out the buffer pointer so the data can be inspected before it is taken. The element
// stays full, and a later read_start finds it unchanged.
std::uint32_t qvn_fifo::read_start_select_snoop(std::uint32_t limit, bool* first, std::uint8_t** buffer,
                                                int timeout_ms)
{
    return selectOne(false, limit, first, 0, timeout_ms, buffer);
}

std::uint32_t qvn_fifo::read_start(std::uint32_t k)
{
    return take(false, k, false, false);
}

std::uint32_t qvn_fifo::read_start_try_lock(std::uint32_t k)
{
    return take(false, k, true, false);
}

// Copies from a given offset and is bounded by the element size, whereas pop is bounded by the
// bytes written. It also advances the offset from which pop continues.
std::uint32_t qvn_fifo::read(std::uint8_t* dst, std::uint32_t offset, std::uint32_t size)
{
    requireCopyable();
    qvn_fifo_slot& s = readSlot(0);
    std::lock_guard<std::mutex> hold(s.mutex);
    if (offset >= element_size_) {
        return 0;
    }
    const std::uint32_t n = std::min(element_size_ - offset, size);
    std::memcpy(dst, s.buffer + offset, n);
    s.read_offset += n;
    return n;
}

// Reads on from where the last call stopped and returns 0 at the end of the data. With 100 bytes
// present, two pops of 60 return 60 and then 40.
std::uint32_t qvn_fifo::pop(std::uint8_t* dst, std::uint32_t size)
{
    requireCopyable();
    qvn_fifo_slot& s = readSlot(0);
    std::lock_guard<std::mutex> hold(s.mutex);
    const std::uint32_t left = s.data_size > s.read_offset ? s.data_size - s.read_offset : 0;
    const std::uint32_t n = std::min(left, size);
    std::memcpy(dst, s.buffer + s.read_offset, n);
    s.read_offset += n;
    return n;
}

// Copies from the start of the element. With 50 bytes present, a limit of 20 copies 20, while 0 or
// 80 copies all 50, so for a limit of 0 dst must have room for the whole unit.
std::uint32_t qvn_fifo::read_max(std::uint8_t* dst, std::uint32_t limit)
{
    requireCopyable();
    qvn_fifo_slot& s = readSlot(0);
    std::lock_guard<std::mutex> hold(s.mutex);
    const std::uint32_t n = (limit != 0 && limit <= s.data_size) ? limit : s.data_size;
    std::memcpy(dst, s.buffer, n);
    // Leaves the offset behind the copied bytes, so pop can fetch the rest after a limited read.
    s.read_offset = n;
    return n;
}

void qvn_fifo::read_seek_set(std::uint32_t offset)
{
    qvn_fifo_slot& s = readSlot(0);
    std::lock_guard<std::mutex> hold(s.mutex);
    s.read_offset = offset;
}

// Moves the pop offset by a signed step, added in 64 bits so that a negative delta works: offset
// 10 and delta -4 give 6. The result is not checked here; pop returns 0 for an offset past the
// data.
void qvn_fifo::read_seek(int delta)
{
    qvn_fifo_slot& s = readSlot(0);
    std::lock_guard<std::mutex> hold(s.mutex);
    s.read_offset = static_cast<std::uint32_t>(static_cast<std::int64_t>(s.read_offset) + delta);
}

// The pointer stays usable without the lock as long as the caller has the element taken; after
// read_end the writer may fill it again.
std::uint8_t* qvn_fifo::get_read_ptr(std::uint32_t k)
{
    qvn_fifo_slot& s = readSlot(k);
    std::lock_guard<std::mutex> hold(s.mutex);
    return s.buffer;
}

std::uint8_t* qvn_fifo::get_read_ptr(std::uint32_t* size, std::uint32_t k)
{
    qvn_fifo_slot& s = readSlot(k);
    std::lock_guard<std::mutex> hold(s.mutex);
    if (size != nullptr) {
        *size = s.data_size;
    }
    return s.buffer;
}

std::uint32_t qvn_fifo::get_read_size(std::uint32_t k)
{
    qvn_fifo_slot& s = readSlot(k);
    std::lock_guard<std::mutex> hold(s.mutex);
    return s.data_size;
}

// Generates the matching getters, which return a copy of the field made under the element's mutex.
#define QVN_FIFO_GET(name, field, type)                        \
    type qvn_fifo::name(std::uint32_t k)                       \
    {                                                          \
        qvn_fifo_slot& s = readSlot(k);                        \
        std::lock_guard<std::mutex> hold(s.mutex);             \
        return s.field;                                        \
    }
QVN_FIFO_GET(read_rtp_timestamp, rtp_timestamp, std::uint32_t)
QVN_FIFO_GET(read_pts, pts, std::uint64_t)
QVN_FIFO_GET(read_dts, dts, std::uint64_t)
QVN_FIFO_GET(read_ptp_time, ptp_time, std::uint64_t)
QVN_FIFO_GET(read_interlace_info, interlace, qvn_frame_field_interlace_info_t)
#undef QVN_FIFO_GET

void qvn_fifo::read_status(qvn_read_status_t* status)
{
    qvn_fifo_slot& s = readSlot(0);
    std::lock_guard<std::mutex> hold(s.mutex);
    if (status != nullptr) {
        *status = s.status;
    }
}

bool qvn_fifo::get_anc_last_packet_flag(std::uint32_t k)
{
    qvn_fifo_slot& s = readSlot(k);
    std::lock_guard<std::mutex> hold(s.mutex);
    return s.last_packet != 0;
}

qvn_fifo_metadata qvn_fifo::read_metadata(std::uint32_t k)
{
    qvn_fifo_slot& s = readSlot(k);
    std::lock_guard<std::mutex> hold(s.mutex);
    qvn_fifo_metadata md;
    md.cuda_strm = s.cuda_strm;
    md.ptp_time = s.ptp_time;
    md.rtp_timestamp = s.rtp_timestamp;
    md.pts = s.pts;
    md.dts = s.dts;
    md.ssrc = s.ssrc;
    md.interlace = s.interlace;
    md.status = s.status;
    // The element has no field for it, so readers take the size from the read calls instead.
    md.unit_size = 0;
    return md;
}

// Gives the reader one view of both kinds of element: attached memory as its two parts, or the
// element's own buffer as part one with an empty part two.
void qvn_fifo::read_ptr(const std::uint8_t*& p1, const std::uint8_t*& p2, std::uint32_t& s1, std::uint32_t& s2,
                        std::uint32_t k)
{
    qvn_fifo_slot& s = readSlot(k);
    std::lock_guard<std::mutex> hold(s.mutex);
    if (s.ext_p1 != nullptr) {
        p1 = s.ext_p1;
        p2 = s.ext_p2;
        s1 = s.ext_s1;
        s2 = s.ext_s2;
    } else {
        p1 = s.buffer;
        p2 = nullptr;
        s1 = s.data_size;
        s2 = 0;
    }
}

void qvn_fifo::read_end()
{
    release(false, 0, false, 0);
}

void qvn_fifo::read_end_try_lock()
{
    release(false, 0, true, 0);
}

// Releases the element but keeps writers off it until hold_until, a TAI time in nanoseconds. A
// value of 0 is an ordinary release.
void qvn_fifo::read_end_wait_time_try_lock(std::uint64_t hold_until)
{
    release(false, 0, true, hold_until);
}

// ---- several elements ---------------------------------------------------------------------

std::vector<std::unique_lock<std::mutex>> qvn_fifo::lockGroup(std::uint32_t base, std::uint32_t n)
{
    // One global order for every multi-element lock: ascending index, also
    // when the group wraps past the last element.
    if (rows_ == 0) {
        qvn_throw(QVN_ERR_NOT_STARTED, 64);
    }
    std::vector<std::uint32_t> indices;
    indices.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        indices.push_back((base + i) % rows_);
    }
    // With 4 rows, base 3 and n 2, the group is elements 3 and 0 and is locked as 0, 3. Two
    // overlapping groups thus cannot each hold a lock the other one needs.
    std::sort(indices.begin(), indices.end());
    std::vector<std::unique_lock<std::mutex>> locks;
    locks.reserve(n);
    for (std::uint32_t index : indices) {
        locks.emplace_back(slots_[index].mutex);
    }
    return locks;
}

// Waits for the elements of the group one after the other, so the whole call can take up to
// multi_write_ times the time limit, and longer if elements are on hold. It returns the size of
// one element.
std::uint32_t qvn_fifo::write_select(int timeout_ms)
{
    std::uint32_t size = 0;
    for (std::uint32_t k = 0; k < multi_write_; ++k) {
        size = selectOne(true, 0, nullptr, k, timeout_ms, nullptr);
    }
    return size;
}

std::uint32_t qvn_fifo::read_select(int timeout_ms)
{
    for (std::uint32_t k = 0; k < multi_read_; ++k) {
        selectOne(false, 0, nullptr, k, timeout_ms, nullptr);
    }
    // The sizes can differ between elements, so the caller gets them from get_read_ptr rather than
    // from here.
    return 0;
}

// Shared frame of the group calls: locks the group, checks that all its elements are in the
// expected state, runs body and wakes the waiters. The checks come before body, so an unsuitable
// element fails the call before any state is moved on. The two site numbers go into the errors
// thrown.
template <class Body>
void qvn_fifo::withGroup(bool write, std::uint32_t state, qvn_result_t wrongState, std::int32_t notStartedSite,
                         std::int32_t wrongStateSite, Body&& body)
{
    const std::uint32_t n = write ? multi_write_ : multi_read_;
    if (n > rows_) {
        // More elements than the ring holds would lock one element twice.
        qvn_throw(QVN_ERR_BAD_ARGUMENT, 65);
    }
    // The position and the group size are read anew on each call, so the size must not change
    // between getting a group and freeing or cancelling it.
    const std::uint32_t base = write ? write_pos_.load() : read_pos_.load();
    std::vector<std::unique_lock<std::mutex>> locks = lockGroup(base, n);
    if (!(write ? write_ready_ : read_ready_)) {
        qvn_throw(QVN_ERR_NOT_STARTED, notStartedSite);
    }
    // Only a writer looking for free elements cares about holds that have run out; freeing them
    // first lets the state check below pass.
    if (write && state == kFree) {
        for (std::uint32_t i = 0; i < n; ++i) {
            releaseDueHold(slot(base + i));
        }
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        if (slot(base + i).state != state) {
            qvn_throw(wrongState, wrongStateSite);
        }
    }
    body(base, n);
    for (std::uint32_t i = 0; i < n; ++i) {
        slot(base + i).cv.notify_all();
    }
    // The guards are dropped last to first. If body throws, the vector's destructor releases them
    // instead.
    while (!locks.empty()) {
        locks.pop_back();
    }
}

// Claims the next multi_write_ elements and lists their buffers. The write position stays where it
// is until free_write_ptr, so the group must be freed or cancelled before another one can be
// taken.
void qvn_fifo::get_write_ptr(std::vector<qvn_fifo_element_wr>& list)
{
    withGroup(true, kFree, QVN_ERR_SLOT_NOT_FREE, 64, 65, [&](std::uint32_t base, std::uint32_t n) {
        list.resize(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            qvn_fifo_slot& s = slot(base + i);
            list[i] = qvn_fifo_element_wr{s.buffer, nullptr, element_size_, 0};
            s.data_size = 0;
            s.state = kWriting;
        }
    });
}

void qvn_fifo::free_write_ptr(const std::vector<qvn_fifo_metadata>& metadata)
{
    withGroup(true, kWriting, QVN_ERR_WRONG_STATE, 67, 65, [&](std::uint32_t base, std::uint32_t n) {
        // Tested before the first element changes, so too short a list leaves the whole group in
        // the writing state and the call can be repeated.
        if (metadata.size() < n) {
            qvn_throw(QVN_ERR_BAD_ARGUMENT, 65);
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            qvn_fifo_slot& s = slot(base + i);
            const qvn_fifo_metadata& md = metadata[i];
            s.cuda_strm = md.cuda_strm;
            s.ptp_time = md.ptp_time;
            s.rtp_timestamp = md.rtp_timestamp;
            s.pts = md.pts;
            s.dts = md.dts;
            s.ssrc = md.ssrc;
            s.interlace = md.interlace;
            s.status = md.status;
            // Group writes are always whole elements; there is no way to hand over a shorter unit
            // here.
            s.data_size = element_size_;
            s.state = kFull;
        }
        // Wraps like a single release: with 4 rows, base 3 and n 2, the next write starts at
        // element 1.
        write_pos_ = (base + n) % rows_;
        written_ += n;
    });
}

// Gives a taken group back unwritten. Position and counters stay as they are, so the next
// get_write_ptr hands out the same elements.
void qvn_fifo::cancel_write_ptr()
{
    withGroup(true, kWriting, QVN_ERR_WRONG_STATE, 67, 69, [&](std::uint32_t base, std::uint32_t n) {
        for (std::uint32_t i = 0; i < n; ++i) {
            slot(base + i).state = kFree;
        }
    });
}

// Claims the next multi_read_ full elements and fills both lists in ring order, so entry i of one
// belongs to entry i of the other. The lists are resized to the group.
void qvn_fifo::get_read_ptr(std::vector<qvn_fifo_element_rd>& list, std::vector<qvn_fifo_metadata>& metadata)
{
    withGroup(false, kFull, QVN_ERR_SLOT_NOT_FULL, 64, 65, [&](std::uint32_t base, std::uint32_t n) {
        list.resize(n);
        metadata.resize(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            qvn_fifo_slot& s = slot(base + i);
            // Attached memory takes precedence over the element's own buffer, as in read_ptr.
            if (s.ext_p1 != nullptr) {
                list[i] = qvn_fifo_element_rd{s.ext_p1, s.ext_p2, s.ext_s1, s.ext_s2};
            } else {
                list[i] = qvn_fifo_element_rd{s.buffer, nullptr, s.data_size, 0};
            }
            qvn_fifo_metadata& md = metadata[i];
            md.cuda_strm = s.cuda_strm;
            md.ptp_time = s.ptp_time;
            md.rtp_timestamp = s.rtp_timestamp;
            md.pts = s.pts;
            md.dts = s.dts;
            md.ssrc = s.ssrc;
            md.interlace = s.interlace;
            md.status = s.status;
            md.unit_size = 0;
            s.read_offset = 0;
            s.state = kReading;
        }
    });
}

// Frees the group for the writer and moves the read position and the counter on by its size. The
// pointers from get_read_ptr must not be used after this.
void qvn_fifo::free_read_ptr()
{
    withGroup(false, kReading, QVN_ERR_WRONG_STATE, 67, 68, [&](std::uint32_t base, std::uint32_t n) {
        for (std::uint32_t i = 0; i < n; ++i) {
            slot(base + i).state = kFree;
        }
        read_pos_ = (base + n) % rows_;
        read_ += n;
    });
}

// Puts a taken group back as full without moving the read position, so the next get_read_ptr
// returns the same units again.
void qvn_fifo::cancel_read_ptr()
{
    withGroup(false, kReading, QVN_ERR_WRONG_STATE, 67, 70, [&](std::uint32_t base, std::uint32_t n) {
        for (std::uint32_t i = 0; i < n; ++i) {
            slot(base + i).state = kFull;
        }
    });
}
